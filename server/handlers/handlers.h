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
#include "config/settings.h"
#include "core/json.h"
#include "backend/store.h"
#include "handlers/change_feed.h"
#include "core/event_bus.h"
#include "tools/tool_store.h"
#include "http/message.h"
#include "runs/manager.h"
#include "tracing/exporter.h"
#include "tracing/trace.h"

namespace handlers {

// Who is calling: the user whose instances, threads and traces a request works on, and
// whether they hold the role "admin" (which changing the shared templates and external
// tools requires).
struct Caller {
  std::string User = "local";
  bool Admin = true;
};

// What every handler shares. Made once at start-up; RegisterRoutes fills in the event
// bus and the backend store when they are absent.
struct Deps {
  std::shared_ptr<agent::Registry> Registry;
  config::AppConfig AppConfig;  // the server's settings, read-only
  std::shared_ptr<core::EventBus> EventBus;
  std::shared_ptr<backend::BackendStore> Backends;
  // The caller of a request; may be empty (then every caller is the admin "local").
  std::function<Caller(const http::Request&)> ResolveCaller;
  std::shared_ptr<tracing::Store> TraceStore;
  // Where finished traces are also sent (a tracing backend); null: nowhere.
  tracing::ExporterPtr TraceExporter;
  std::shared_ptr<agent::ThreadStore> Threads;  // may be null: the process-wide memory store
  std::shared_ptr<tools::ToolStore> ExternalTools;  // may be null
  // Where the API's changes to definitions go (see change_feed.h); made over a memory log
  // when absent.
  std::shared_ptr<ChangeFeed> Changes;
  // The runs of this server (records, events, cancel); made over a memory store when absent.
  std::shared_ptr<runs::Manager> Runs;
};

struct RunJob;
struct invokeRequest;

// Installs the API's dispatcher for the subtree "/agents/" on mux, after making the
// event bus, the backend store and the change feed of deps when they are absent. Nothing is registered
// for the exact path "/agents", so the router redirects it to "/agents/".
void RegisterRoutes(http::Mux& mux, Deps& deps);

// The caller of r as Deps resolves it, or the admin "local".
Caller resolveCaller(const Deps& deps, const http::Request& r);

// "Content-Type: application/json", the status, then the value as compact JSON and a
// newline. Write errors are ignored.
void writeJSON(http::ResponseWriter& w, int status, const core::JSON& v);
void writeJSON(http::ResponseWriter& w, int status, const core::OrderedJSON& v);
// The first JSON value of a request body as an object: null (or "null") reads as an empty
// object; any other non-object is an error naming what the body should have been.
core::Result<core::JSON> readBodyObject(const std::string& body, std::string_view what);

// {"error": message}
void writeJSONError(http::ResponseWriter& w, int status, std::string_view message);

// The route handlers; one per RegisterRoutes call, holding the Deps.
class agentHandler : public std::enable_shared_from_this<agentHandler> {
 public:
  explicit agentHandler(Deps deps) : deps(std::move(deps)) {}

  // Dispatch of one request under /agents/.
  void serve(http::ResponseWriter& w, http::Request& r);

  // Agents.
  void listAgents(http::ResponseWriter& w, http::Request& r);
  void createAgent(http::ResponseWriter& w, http::Request& r);
  void getAgent(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void deleteAgent(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  // Runs.
  void invoke(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void stream(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void resume(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  // Runs as resources: list, read, cancel, rejoin the stream; rest follows "runs".
  void serveRuns(http::ResponseWriter& w, http::Request& r, const std::string& agentID, std::string_view rest);
  void listRuns(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void getRun(http::ResponseWriter& w, http::Request& r, const std::string& agentID, const std::string& runID);
  void cancelRun(http::ResponseWriter& w, http::Request& r, const std::string& agentID, const std::string& runID);
  void rejoinRun(http::ResponseWriter& w, http::Request& r, const std::string& agentID, const std::string& runID);
  // Runs the job to its end in the calling task (see run_job.h).
  agent::RunResult execute(RunJob& job, const core::Context& parent);
  // Ends a job that could not run with err, as a run that failed.
  void abandon(RunJob& job, core::Error err);
  // The run's end: its trace kept, its record's status and last event (see run_job.h).
  void conclude(RunJob& job, const core::Context& ctx, const agent::RunResult& run);
  // Starts the job in a task of its own; an error event ends it when no task is to be had.
  void launch(std::shared_ptr<RunJob> job, core::Context parent);
  // A run's trace as the settings and the request ask for it (usage shown, parent span).
  tracing::TracePtr startTrace(const http::Request& r, const std::string& agentID, const std::string& threadID,
                               const std::string& model, const std::string& method, size_t messages);
  // Files a finished trace with the store and hands it to the exporter.
  void keepTrace(const tracing::TracePtr& trace);
  void agentEvents(http::ResponseWriter& w, http::Request& r);
  // External tools.
  void availableTools(http::ResponseWriter& w, http::Request& r);
  void registerTool(http::ResponseWriter& w, http::Request& r);
  void deregisterTool(http::ResponseWriter& w, http::Request& r, const std::string& name);
  // Catalogues and introspection.
  void availableSkills(http::ResponseWriter& w, http::Request& r);
  void availableHooks(http::ResponseWriter& w, http::Request& r);
  void messagesTest(http::ResponseWriter& w, http::Request& r);
  void traces(http::ResponseWriter& w, http::Request& r, const std::string& rest);
  void getFlow(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  // Workspace files, backend switching, hook configuration.
  void downloadFile(http::ResponseWriter& w, http::Request& r);
  void uploadFile(http::ResponseWriter& w, http::Request& r);
  void listFiles(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void readFile(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void patchBackend(http::ResponseWriter& w, http::Request& r, const std::string& agentID);
  void patchHooks(http::ResponseWriter& w, http::Request& r, const std::string& agentID);

  // The instance's runnable agent, assembled on first use and cached on the instance.
  agent::AgentPtr buildAgent(agent::Instance& inst, const std::string& user);

  Deps deps;

 private:
  std::string user(const http::Request& r) const { return resolveCaller(deps, r).User; }
  // false after answering 403 "admin role required" when the caller is not an admin.
  bool requireAdmin(http::ResponseWriter& w, const http::Request& r) const;
  // Makes the change through the feed; false after answering 500 when it could not be stored.
  bool makeChange(http::ResponseWriter& w, const http::Request& r, const std::string& kind, core::JSON data);
  // Cancels a run that waits for approval (see run_endpoints.cpp).
  void cancelPaused(http::ResponseWriter& w, http::Request& r, const runs::Record& rec);
  // The number of the run's last stored event, 0 without any.
  int64_t lastEventOf(const core::Context& ctx, const std::string& runID);
  // Checks a run request passes once its agent is known: a usable webhook, a thread that
  // does not wait for approval. false after answering.
  bool admitRun(http::ResponseWriter& w, const http::Request& r, const invokeRequest& req, const std::string& user,
                const std::string& threadID);
  // Registers the job's run and names it in Content-Location; false after answering 500.
  bool beginRun(http::ResponseWriter& w, const http::Request& r, RunJob& job, const std::string& agentID,
                const invokeRequest& req);
  // The run the caller may see under the agent id (any agent's when empty); others'
  // runs only for admins when adminMay.
  std::optional<runs::Record> visibleRun(const http::Request& r, const std::string& agentID,
                                         const std::string& runID, bool adminMay);
  std::atomic<int64_t> running_{0};  // invoke and stream requests now running
};

// The agent's description with its assembled hooks and its backend's container state.
agent::AgentInfo buildAgentInfo(const agent::Instance& inst, const backend::BackendStore* backends);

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
