#pragma once
// The whole server on a loopback port with agents whose model is a stand-in provider on
// another loopback port, a scratch directory for workspaces, and readers for the
// replies of the run endpoints.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "fixture.h"
#include "support/model_standins.h"
#include "support/test_client.h"

namespace servertest {

// Agents: "chat" (OpenAI-compatible model, no backend), "claude" (Anthropic model),
// "worker" (local backend below the scratch directory, with skills and memory paths).
class AgentServer {
 public:
  explicit AgentServer(std::function<void(config::AppConfig&)> tune = nullptr, const std::string& extraAgents = "",
                       server::AppOptions options = NoStatic()) {
    std::string file = fmt::format(R"(
agents:
  chat:
    name: Chat
    model: openai:gpt-test
    system_prompt: You chat.
  claude:
    model: anthropic:claude-test
  worker:
    model: openai:gpt-test
    backend:
      type: local
      workdir: {}
    skills:
      paths: [/skills]
    memory:
      paths: [/AGENTS.md]
{}
)",
                                   (dir.Path() / "ws").string(), extraAgents);
    auto cfg = TestConfig();
    cfg.ConfigPath = dir.Write("agents.yaml", file);
    cfg.Providers.OpenAIBaseURL = model.OpenAIBaseURL();
    cfg.Providers.AnthropicBaseURL = model.URL();
    cfg.Providers.OpenAIAPIKey = "test-key";
    cfg.Providers.AnthropicAPIKey = "test-key";
    if (tune) tune(cfg);
    server = std::make_unique<RunningServer>(cfg, std::move(options));
  }

  std::optional<Response> Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return servertest::Do(server->Port(), method, target, body);
  }

  TempDir dir;
  testsupport::ModelStandIn model;
  std::unique_ptr<RunningServer> server;
};

inline core::JSON Body(const Response& r) { return core::JSON::parse(r.Body); }

struct Event {
  std::string name;
  core::JSON data;
  int64_t id = 0;  // the "id:" line of a numbered (resumable) stream; 0 without one
};

// The events of a server-sent event stream, in order; comment blocks are skipped.
inline std::vector<Event> ParseEvents(const std::string& body) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    Event e;
    size_t at = 0;
    while (at < block.size()) {
      size_t nl = block.find('\n', at);
      std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? block.size() : nl + 1;
      if (line.starts_with("id: ")) e.id = std::stoll(line.substr(4));
      else if (line.starts_with("event: ")) e.name = line.substr(7);
      else if (line.starts_with("data: ")) e.data = core::JSON::parse(line.substr(6));
    }
    if (!e.name.empty()) out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<std::string> Names(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

// An OpenAI-compatible streamed answer asking for these calls (id, name, argument text).
inline std::string OpenAIToolCallStream(const std::vector<std::array<std::string, 3>>& calls) {
  std::string body = testsupport::OpenAIDelta({{"role", "assistant"}, {"content", nullptr}});
  for (size_t i = 0; i < calls.size(); ++i) {
    core::JSON call = {{"index", i},
                       {"id", calls[i][0]},
                       {"type", "function"},
                       {"function", {{"name", calls[i][1]}, {"arguments", calls[i][2]}}}};
    body += testsupport::OpenAIDelta({{"tool_calls", core::JSON::array({call})}});
  }
  return body + testsupport::OpenAIDelta(core::JSON::object(), "tool_calls") + testsupport::OpenAIDone();
}

}  // namespace servertest
