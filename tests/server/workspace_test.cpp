// Describing agents, their workspace files, backend switching, hook overrides and the
// flow view, end to end over real sockets on the local backend (and on a real Docker
// engine when one is given).

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_server.h"
#include "core/channel.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the hook names in their listed order, so each comparison below checks order as well as
// membership.
std::vector<std::string> hooksOf(const core::JSON& v) { return v["hooks"].get<std::vector<std::string>>(); }

TEST(Agents, DescribingAnAgentAssemblesIt) {
  AgentServer s;
  auto chat = s.Do("GET", "/agents/chat");
  ASSERT_EQ(chat->Status, 200) << chat->Body;
  EXPECT_EQ(hooksOf(Body(*chat)), (std::vector<std::string>{"tracing", "todolist", "summarization"}));
  EXPECT_TRUE(Body(*chat)["container_status"].is_null());

  // The trailing slash is served like the bare path.
  auto worker = Body(*s.Do("GET", "/agents/worker/"));
  EXPECT_EQ(hooksOf(worker),
            (std::vector<std::string>{"tracing", "todolist", "filesystem", "skills", "memory", "summarization"}));
  EXPECT_EQ(worker["container_status"], "launched");
  EXPECT_TRUE(fs::is_directory(s.dir.Path() / "ws" / "local")) << "the workspace is made on assembly";

  // The error is a JSON body with the template name in escaped quotes and a trailing newline.
  EXPECT_EQ(s.Do("GET", "/agents/nope")->Body, "{\"error\":\"agent template \\\"nope\\\" not found\"}\n");
}

TEST(Files, UploadListReadAndDownloadOnTheLocalBackend) {
  AgentServer s;
  // No backend until the agent is assembled.
  auto before = s.Do("GET", "/agents/worker/files/list");
  EXPECT_EQ(before->Status, 400);
  EXPECT_EQ(before->Body, "{\"error\":\"agent has no executable backend\"}\n");
  ASSERT_EQ(s.Do("GET", "/agents/worker")->Status, 200);
  // The worker's workspace under the test's temporary directory; expected absolute paths are built
  // from it.
  const std::string root = (s.dir.Path() / "ws" / "local").string();

  // The JSON escape decodes to the two UTF-8 bytes of é, so "héllo" is 1+2+3 = 6 bytes, the size
  // the reply reports.
  auto up = s.Do("PUT", "/agents/files/upload", R"({"agent_id":"worker","path":"notes/h\u00e9llo.txt","content":"h\u00e9llo"})");
  ASSERT_EQ(up->Status, 200) << up->Body;
  EXPECT_EQ(up->Body, "{\"path\":\"" + root + "/notes/h\xc3\xa9llo.txt\",\"size\":6,\"status\":\"ok\"}\n");

  auto list = Body(*s.Do("GET", "/agents/worker/files/list"));
  EXPECT_EQ(list["path"], root);
  ASSERT_EQ(list["entries"].size(), 1u);
  // A directory's size depends on the filesystem, so the expected text takes it from the reply
  // itself. The keys come out in alphabetical order.
  EXPECT_EQ(core::Dump(list["entries"][0]),
            R"({"name":"notes","path":")" + root + R"(/notes","size":)" +
                std::to_string(list["entries"][0]["size"].get<int64_t>()) + R"(,"type":"dir"})");
  auto sub = Body(*s.Do("GET", "/agents/worker/files/list?path=notes"));
  EXPECT_EQ(sub["entries"][0]["name"], "h\xc3\xa9llo.txt");
  EXPECT_EQ(sub["entries"][0]["size"], 6);
  EXPECT_EQ(sub["entries"][0]["type"], "file");

  // The query carries the same two bytes percent-encoded, and the server decodes them before
  // finding the file.
  auto read = s.Do("GET", "/agents/worker/files/read?path=notes/h%C3%A9llo.txt");
  EXPECT_EQ(Body(*read)["content"], "h\xc3\xa9llo");
  auto missing = s.Do("GET", "/agents/worker/files/read?path=nope.txt");
  EXPECT_EQ(missing->Status, 404);
  // The not-found message names the absolute path the relative one resolved to under the workspace
  // root.
  EXPECT_EQ(Body(*missing)["error"], "file not found: " + root + "/nope.txt");

  auto down = s.Do("GET", "/agents/files/download?agent_id=worker&path=notes/h%C3%A9llo.txt");
  ASSERT_EQ(down->Status, 200);
  EXPECT_EQ(down->Body, "h\xc3\xa9llo");
  EXPECT_EQ(down->Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(down->Header("Content-Disposition"), "attachment; filename=\"h\xc3\xa9llo.txt\"");

  // A path that climbs out of the workspace is refused with 400 instead of being listed.
  auto outside = s.Do("GET", "/agents/worker/files/list?path=../../etc");
  EXPECT_EQ(outside->Status, 400);
  // Upload takes only PUT; a body that is not JSON is rejected after the method check passes.
  EXPECT_EQ(s.Do("POST", "/agents/files/upload", "{}")->Status, 405);
  EXPECT_EQ(s.Do("PUT", "/agents/files/upload", "nope")->Body, "{\"error\":\"invalid JSON\"}\n");
  // Without an agent_id, no agent is found, and the download reports the missing backend.
  EXPECT_EQ(Body(*s.Do("GET", "/agents/files/download?path=x"))["error"],
            "agent does not have a backend that supports file downloads");
}

TEST(Backend, SwitchingToLocalGivesTheAgentAWorkspace) {
  AgentServer s;
  ASSERT_EQ(s.Do("GET", "/agents/chat")->Status, 200);
  // The mode is matched case-sensitively, so "Local" is refused.
  auto bad = s.Do("PATCH", "/agents/chat/backend", R"({"mode":"Local"})");
  EXPECT_EQ(bad->Status, 400);
  EXPECT_EQ(bad->Body, "{\"error\":\"mode must be 'local' or 'remote'\"}\n");
  // The backend route takes only PATCH, and an unknown agent gives 404.
  EXPECT_EQ(s.Do("GET", "/agents/chat/backend")->Status, 405);
  EXPECT_EQ(s.Do("PATCH", "/agents/nope/backend", R"({"mode":"local"})")->Status, 404);

  auto r = s.Do("PATCH", "/agents/worker/backend", R"({"mode":"local"})");
  ASSERT_EQ(r->Status, 200) << r->Body;
  // Fields that only a remote backend fills are null here. The keys are in alphabetical order.
  EXPECT_EQ(r->Body,
            "{\"agent_id\":\"worker\",\"backend_type\":\"local\",\"container_error\":null,"
            "\"container_status\":\"launched\",\"sandbox_url\":null}\n");
  // The switch keeps the definition's base directory and drops the assembled agent.
  EXPECT_EQ(s.Do("PUT", "/agents/files/upload", R"({"agent_id":"worker","path":"a.txt","content":"x"})")->Status, 200);
  // After the switch, files still land in the same ws/local directory as before.
  EXPECT_TRUE(fs::exists(s.dir.Path() / "ws" / "local" / "a.txt"));
  auto info = Body(*s.Do("GET", "/agents/worker"));
  EXPECT_EQ(info["backend_type"], "local");
  EXPECT_THAT(hooksOf(info), testing::Contains("filesystem"));
}

TEST(Hooks, OverridesChangeTheAssembledHooksAndTheFlow) {
  // An extra agent, bare, is defined with a local backend. The hook-override steps below use
  // worker; the later checks use bare.
  AgentServer s(nullptr, "  bare:\n    model: openai:gpt-test\n    backend: {type: local, workdir: /tmp/varnd-bare-test}\n");
  struct Step {
    std::string body;
    int status;
    std::vector<std::string> hooks;
  } steps[] = {
      {R"({"remove":["tracing"]})", 200, {"todolist", "filesystem", "skills", "memory", "summarization"}},
      {R"({"add":["tracing"]})", 200, {"tracing", "todolist", "filesystem", "skills", "memory", "summarization"}},
      {R"({"remove":["summarization"]})", 200, {"tracing", "todolist", "filesystem", "skills", "memory"}},
      {R"({"add":["summarization"],"remove":["skills"]})", 200, {"tracing", "todolist", "filesystem", "memory", "summarization"}},
      // Added again, it leaves the removals and comes back in its default place.
      {R"({"add":["skills"]})", 200, {"tracing", "todolist", "filesystem", "skills", "memory", "summarization"}},
      {R"({})", 200, {"tracing", "todolist", "filesystem", "skills", "memory", "summarization"}},
  };
  // The steps run in order and each override builds on the ones before. For example, the fourth
  // brings summarization back and removes skills, leaving five hooks. An empty body then leaves
  // the set unchanged.
  for (const auto& step : steps) {
    auto r = s.Do("PATCH", "/agents/worker/hooks", step.body);
    ASSERT_EQ(r->Status, step.status) << step.body << " " << r->Body;
    EXPECT_EQ(Body(*r)["agent_id"], "worker");
    EXPECT_EQ(hooksOf(Body(*r)), step.hooks) << step.body;
  }
  // A hook the definition does not give is added at the end, with the paths of the request.
  auto added = s.Do("PATCH", "/agents/bare/hooks", R"({"add":["skills"],"config":{"skills":{"paths":["/skills",7]}}})");
  // The non-string 7 in paths does not stop the hook being added after the definition's own hooks.
  EXPECT_EQ(hooksOf(Body(*added)), (std::vector<std::string>{"tracing", "todolist", "filesystem", "summarization", "skills"}));
  EXPECT_EQ(hooksOf(Body(*s.Do("PATCH", "/agents/bare/hooks", R"({"add":["memory"]})"))).size(), 5u)
      << "memory without paths is left out";

  // The hook name is checked before the agent, so an unknown agent with a bad hook gives 400, not
  // 404. Names are case-sensitive.
  auto unknown = s.Do("PATCH", "/agents/nope/hooks", R"({"add":["Tracing"]})");
  EXPECT_EQ(unknown->Status, 400);
  EXPECT_EQ(unknown->Body, "{\"error\":\"unknown hook: \\\"Tracing\\\"\"}\n");
  EXPECT_EQ(s.Do("GET", "/agents/worker/hooks")->Status, 405);
  // Without a backend the file tools cannot be added.
  EXPECT_EQ(hooksOf(Body(*s.Do("PATCH", "/agents/chat/hooks", R"({"add":["filesystem"]})"))),
            (std::vector<std::string>{"tracing", "todolist", "summarization"}));

  // Chat still has only its three hooks, since the filesystem add above had no effect. Tracing and
  // summarization wrap the model call, tracing also wraps tool execution, and no hook modifies the
  // request.
  auto flow = s.Do("GET", "/agents/chat/flow");
  ASSERT_EQ(flow->Status, 200);
  EXPECT_EQ(flow->Body,
            R"({"agent_id":"chat","flow":[{"hooks":["todolist"],"step":"before_agent"},)"
            R"({"max_iterations":25,"step":"loop_start"},{"hooks":null,"step":"modify_request"},)"
            R"({"model":"openai:gpt-test","step":"model_call","wraps":["tracing","summarization"]},)"
            R"({"parallel":true,"step":"tool_execution","wraps":["tracing"]},)"
            R"({"exit_when":"no_tool_calls","step":"loop_end"},{"step":"done"}],)"
            R"("hooks":[{"name":"tracing","phases":["wrap_model_call","wrap_tool_call"]},)"
            R"({"name":"todolist","phases":["before_agent"]},{"name":"summarization","phases":["wrap_model_call"]}],)"
            R"("max_iterations":25,"model":"openai:gpt-test","tools":["calculate","current_datetime"]})"
            "\n");
  EXPECT_EQ(s.Do("POST", "/agents/chat/flow")->Status, 405);
}

// The catalogue lists six hooks and worker builds all six. Each built hook's phases are looked up
// by name and must equal its catalogue entry.
TEST(Hooks, EveryBuiltHookTakesThePhasesItsCatalogueEntryNames) {
  AgentServer s;
  auto catalogue = Body(*s.Do("GET", "/agents/hooks/available"))["hooks"];
  std::map<std::string, core::JSON> phases;
  for (const auto& e : catalogue) phases[e["name"]] = e["phases"];
  // Six catalogue entries with distinct names give six map keys; a duplicate name would shrink the
  // count.
  ASSERT_EQ(phases.size(), 6u);
  auto flow = Body(*s.Do("GET", "/agents/worker/flow"));
  ASSERT_EQ(flow["hooks"].size(), 6u);
  for (const auto& h : flow["hooks"]) EXPECT_EQ(h["phases"], phases[h["name"]]) << h["name"];
}

// Concurrent first uses of one instance assemble it once, and a tool registered while
// agents are built is in every agent built after it.
TEST(Assembly, ConcurrentFirstUsesAssembleOnceAndToolChangesAreSeen) {
  // Eight simultaneous first requests for worker must all get the same description, as if it had
  // been assembled once.
  AgentServer s;
  std::vector<std::thread> threads;
  std::vector<std::string> hooks(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { hooks[i] = s.Do("GET", "/agents/worker")->Body; });
  for (auto& t : threads) t.join();
  for (const auto& h : hooks) EXPECT_EQ(h, hooks[0]);

  // The callback is never called here, so an unreachable port is enough.
  auto reg = s.Do("POST", "/agents/tools/register", R"({"name":"ext","callback_url":"http://127.0.0.1:1"})");
  ASSERT_EQ(reg->Status, 200);
  auto tools = Body(*s.Do("GET", "/agents/chat/flow"))["tools"];
  // A tool registered after start-up is appended after chat's built-in tools.
  EXPECT_EQ(tools.back(), "ext");
}

// On a real Docker engine: switching to "remote" launches the user's container, the
// event stream sees the launch begin and end, and the file endpoints work inside it.
TEST(Backend, SwitchingToRemoteLaunchesTheContainerAndReportsOnTheEventStream) {
  // Without a Docker host the test is skipped, unless VARND_REQUIRE_DOCKER=1 turns the skip into a
  // failure.
  const char* host = std::getenv("VARND_DOCKER_HOST");
  if (!host || !*host) {
    if (const char* required = std::getenv("VARND_REQUIRE_DOCKER"); required && std::string(required) == "1")
      FAIL() << "VARND_REQUIRE_DOCKER=1 but VARND_DOCKER_HOST is not set (see scripts/docker-test-env)";
    GTEST_SKIP() << "no Docker engine: VARND_DOCKER_HOST is not set (see scripts/docker-test-env)";
  }
  AgentServer s;
  // The event stream is opened before the switch so that both container notices are caught.
  Client events(s.server->Port());
  ASSERT_TRUE(events.Send(RequestText("GET", "/agents/events")));
  ASSERT_TRUE(events.ReadHead());

  auto r = s.Do("PATCH", "/agents/worker/backend", std::string(R"({"mode":"remote","sandbox_url":")") + host + "\"}");
  ASSERT_EQ(r->Status, 200) << r->Body;
  // The reply comes back while the launch is still running. The two notices that follow mark its
  // start and its end.
  EXPECT_EQ(Body(*r)["container_status"], "launching");
  EXPECT_EQ(Body(*r)["sandbox_url"], host);
  // The read waits until two consecutive container_status events have arrived.
  std::string seen = events.ReadUntil("event: container_status\ndata: {}\n\nevent: container_status\ndata: {}\n\n");
  EXPECT_THAT(seen, HasSubstr("event: container_status\ndata: {}\n\nevent: container_status"));
  EXPECT_EQ(Body(*s.Do("GET", "/agents/worker"))["container_status"], "launched");

  auto up = s.Do("PUT", "/agents/files/upload", R"({"agent_id":"worker","path":"in.txt","content":"inside"})");
  ASSERT_EQ(up->Status, 200) << up->Body;
  // Inside the container, files are placed under /workspace rather than the host directory.
  EXPECT_EQ(Body(*up)["path"], "/workspace/in.txt");
  EXPECT_EQ(Body(*s.Do("GET", "/agents/worker/files/read?path=in.txt"))["content"], "inside");
  auto list = Body(*s.Do("GET", "/agents/worker/files/list"));
  EXPECT_EQ(list["entries"].size(), 1u);

  // Back to local: the container is removed.
  ASSERT_EQ(s.Do("PATCH", "/agents/worker/backend", R"({"mode":"local"})")->Status, 200);
  // Deleting the instance answers 204 with no body.
  EXPECT_EQ(s.Do("DELETE", "/agents/worker")->Status, 204);
}

}  // namespace
}  // namespace servertest
