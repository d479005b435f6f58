#pragma once
// The HTTP API under /agents: the handlers' shared dependencies and settings, the route
// table that dispatches each request by path and method, and the JSON reply helpers.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/registry.h"
#include "core/json.h"
#include "handlers/backend_store.h"
#include "handlers/event_bus.h"
#include "handlers/tool_store.h"
#include "http_message.h"
#include "tracing/trace.h"

namespace handlers {

// The handlers' settings, copied from the server's settings at start-up; read-only.
struct Config {
  std::string VarnGatewayURL;  // read by no handler
  std::string DefaultModel;    // fallback model of assembly
  std::string OllamaBaseURL;
  std::string GatewayBaseURL;
  std::string GatewayAPIKey;
  std::string OpenAIAPIKey;
  std::string AnthropicAPIKey;
  std::string TavilyAPIKey;  // web search tool; the search tool is offered only with a key
  std::string ConfigPath;    // the agents file, whose directory anchors relative skill paths
  // Where the providers and the search service are reached (empty: their public hosts).
  std::string OpenAIBaseURL;
  std::string AnthropicBaseURL;
  std::string TavilyBaseURL;
};

// What every handler shares. Made once at start-up; RegisterRoutes fills in the event
// bus and the backend store when they are absent.
struct Deps {
  std::shared_ptr<agent::Registry> Registry;
  Config AppConfig;
  std::shared_ptr<::handlers::EventBus> EventBus;
  std::shared_ptr<::handlers::BackendStore> Backends;
  // The caller's user name; may be empty (then every caller is "local").
  std::function<std::string(const server::Request&)> ResolveUser;
  std::shared_ptr<tracing::Store> TraceStore;
  std::shared_ptr<ToolStore> ExternalTools;  // may be null
};

// Installs the API's dispatcher for the subtree "/agents/" on mux, after making the
// event bus and the backend store of deps when they are absent. Nothing is registered
// for the exact path "/agents", so the router redirects it to "/agents/".
void RegisterRoutes(server::Mux& mux, Deps& deps);

// The caller of r as Deps resolves it, or "local".
std::string resolveUsername(const Deps& deps, const server::Request& r);

// "Content-Type: application/json", the status, then the value as compact JSON and a
// newline. Write errors are ignored.
void writeJSON(server::ResponseWriter& w, int status, const core::JSON& v);
void writeJSON(server::ResponseWriter& w, int status, const core::OrderedJSON& v);
// {"error": message}
void writeJSONError(server::ResponseWriter& w, int status, std::string_view message);

// The route handlers; one per RegisterRoutes call, holding the Deps.
class agentHandler {
 public:
  explicit agentHandler(Deps deps) : deps(std::move(deps)) {}

  // Dispatch of one request under /agents/.
  void serve(server::ResponseWriter& w, server::Request& r);

  // Agents.
  void listAgents(server::ResponseWriter& w, server::Request& r);
  void createAgent(server::ResponseWriter& w, server::Request& r);
  void getAgent(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  void deleteAgent(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  // Runs.
  void invoke(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  void stream(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  void resume(server::ResponseWriter& w, server::Request& r);
  void agentEvents(server::ResponseWriter& w, server::Request& r);
  // External tools.
  void availableTools(server::ResponseWriter& w, server::Request& r);
  void registerTool(server::ResponseWriter& w, server::Request& r);
  void deregisterTool(server::ResponseWriter& w, server::Request& r, const std::string& name);
  // Catalogues and introspection.
  void availableSkills(server::ResponseWriter& w, server::Request& r);
  void availableHooks(server::ResponseWriter& w, server::Request& r);
  void messagesTest(server::ResponseWriter& w, server::Request& r);
  void traces(server::ResponseWriter& w, server::Request& r, const std::string& rest);
  void getFlow(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  // Workspace files, backend switching, hook configuration.
  void downloadFile(server::ResponseWriter& w, server::Request& r);
  void uploadFile(server::ResponseWriter& w, server::Request& r);
  void listFiles(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  void readFile(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  void patchBackend(server::ResponseWriter& w, server::Request& r, const std::string& agentID);
  void patchHooks(server::ResponseWriter& w, server::Request& r, const std::string& agentID);

  Deps deps;

 private:
  std::string user(const server::Request& r) const { return resolveUsername(deps, r); }
};

// The agent's description with its assembled hooks and its backend's container state.
agent::AgentInfo buildAgentInfo(const agent::Instance& inst, const BackendStore* backends);

// The front matter of a SKILL.md file (read by lines, values kept verbatim).
struct SkillFrontmatter {
  std::string Name;
  std::string Description;
  std::vector<std::string> SamplePrompts;
  std::string Icon;
};
SkillFrontmatter parseSkillFrontmatter(std::string_view text);

// Milliseconds between the event stream's keep-alive comments (tests shorten it).
inline std::atomic<int64_t> eventsKeepAliveMs{30000};

}  // namespace handlers
