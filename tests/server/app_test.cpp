// The whole server end to end on a loopback port: outer routes, the cross-origin layer,
// path cleaning, the API's route table, and the endpoints that need no agent assembly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture.h"
#include "support/test_client.h"

namespace servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kAgentsFile = R"(
defaults:
  model: ollama:llama3.1:8b
agents:
  researcher:
    name: Researcher
    system_prompt: You research.
  coder:
    name: Coder
    backend:
      type: local
)";

class App : public ::testing::Test {
 protected:
  App() {
    auto cfg = TestConfig();
    cfg.ConfigPath = dir.Write("agents.yaml", kAgentsFile);
    server = std::make_unique<RunningServer>(cfg);
  }
  std::optional<Response> Do(const std::string& method, const std::string& target, const std::string& body = "",
                             const std::string& headers = "") {
    return servertest::Do(server->Port(), method, target, body, headers);
  }
  TempDir dir;
  std::unique_ptr<RunningServer> server;
};

core::JSON json(const Response& r) { return core::JSON::parse(r.Body); }

TEST_F(App, HealthCountsTemplates) {
  auto r = Do("GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Body, "{\"agents_loaded\":2,\"status\":\"ok\"}\n");
}

TEST(AppStartup, MissingAgentsFileStillServes) {
  RunningServer s(TestConfig());
  auto r = servertest::Do(s.Port(), "GET", "/health");
  EXPECT_EQ(r->Body, "{\"agents_loaded\":0,\"status\":\"ok\"}\n");
  EXPECT_EQ(servertest::Do(s.Port(), "GET", "/agents/")->Body, "[]\n");
}

TEST_F(App, AuthMeIs501WithoutABodyInLocalMode) {
  auto r = Do("GET", "/auth/me");
  EXPECT_EQ(r->Status, 501);
  EXPECT_EQ(r->Body, "");
}

TEST_F(App, EveryResponseCarriesTheCrossOriginHeadersAndPreflightStopsThere) {
  for (const char* target : {"/health", "/agents/", "/nowhere", "/agents/x/invoke"}) {
    auto pre = Do("OPTIONS", target);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->Status, 200) << target;
    EXPECT_EQ(pre->Body, "") << target;
    EXPECT_EQ(pre->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre->Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(pre->Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    auto get = Do("GET", target);
    EXPECT_EQ(get->Header("Access-Control-Allow-Origin"), "*") << target;
  }
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;  // exact body, or nullptr to skip
  const char* location = nullptr;
};

class Routes : public App, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, AnswerAsTheRouteTableSays) {
  const auto& c = GetParam();
  auto r = Do(c.method, c.target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, c.status);
  if (c.body) {
    EXPECT_EQ(r->Body, c.body);
  }
  if (c.location) {
    EXPECT_EQ(r->Header("Location"), c.location);
  }
  if ((c.status == 404 || c.status == 405) && r->Body.find('{') == std::string::npos) {
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"AgentsWithoutSlashRedirects", "GET", "/agents", 301, nullptr, "/agents/"},
        RouteCase{"AgentsRedirectKeepsQuery", "GET", "/agents?x=1", 301, nullptr, "/agents/?x=1"},
        RouteCase{"PutOnListIs405", "PUT", "/agents/", 405, "Method not allowed\n"},
        RouteCase{"UnknownMethodOnListIs405", "BREW", "/agents/", 405, "Method not allowed\n"},
        RouteCase{"RegisterIsPostOnly", "GET", "/agents/tools/register", 404, "404 page not found\n"},
        RouteCase{"DeregisterNeedsDelete", "GET", "/agents/tools/deregister/x", 405, "Method not allowed\n"},
        RouteCase{"DeregisterUnknown", "DELETE", "/agents/tools/deregister/x", 404, "{\"error\":\"tool \\\"x\\\" not found\"}\n"},
        RouteCase{"ResumeTopLevel", "GET", "/agents/resume", 405, "Method not allowed\n"},
        RouteCase{"ResumeOfAgent", "POST", "/agents/x/resume", 400,
                  "{\"error\":\"invalid JSON: unexpected end of JSON input\"}\n"},
        RouteCase{"TracesPrefixRest", "GET", "/agents/tracesabc", 404, "{\"error\":\"trace not found\"}\n"},
        RouteCase{"TracesWrongMethod", "POST", "/agents/traces", 405, "Method not allowed\n"},
        RouteCase{"InvokeWithTrailingSlashIs404", "POST", "/agents/researcher/invoke/", 404, "404 page not found\n"},
        RouteCase{"UnknownSubPath", "GET", "/agents/researcher/nothing", 404, "404 page not found\n"},
        RouteCase{"AgentWrongMethod", "PATCH", "/agents/researcher", 405, "Method not allowed\n"},
        RouteCase{"NoStaticDirectoryMeans404", "GET", "/", 404, "404 page not found\n"},
        RouteCase{"UnknownOuterPath", "GET", "/nope", 404, "404 page not found\n"},
        RouteCase{"DotDotIsCleanedAndRedirected", "GET", "/agents/../health", 301, nullptr, "/health"},
        RouteCase{"DoubleSlashIsCleaned", "GET", "//health", 301, nullptr, "/health"},
        RouteCase{"DoubleSlashInsideAgents", "GET", "/agents//tools/available", 301, nullptr, "/agents/tools/available"},
        RouteCase{"EncodedDotsAreCleanedToo", "GET", "/agents/%2e%2e/health", 301, nullptr, "/health"},
        RouteCase{"EncodedSlashIsAPathSeparator", "GET", "/agents/tools%2Favailable", 200, nullptr},
        RouteCase{"EncodedLineBreakStaysEscapedInLocation", "GET", "/a/../x%0d%0aSet-Cookie:%20a=1", 301, nullptr,
                  "/x%0D%0ASet-Cookie:%20a=1"},
        RouteCase{"AnyMethodReachesHealth", "BREW", "/health", 200, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(App, ListShowsTemplatesWithDefaultHooks) {
  auto r = Do("GET", "/agents/");
  ASSERT_EQ(r->Status, 200);
  auto list = json(*r);
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, core::JSON> byID;
  for (auto& a : list) byID[a["agent_id"]] = a;
  EXPECT_EQ(byID["researcher"]["hooks"], core::JSON({"tracing", "todolist", "summarization"}));
  EXPECT_EQ(byID["coder"]["hooks"], core::JSON({"tracing", "todolist", "filesystem", "summarization"}));
  EXPECT_EQ(byID["researcher"]["model"], "ollama:llama3.1:8b");
  // Keys in the record's order.
  EXPECT_THAT(r->Body, StartsWith("[{\"agent_id\":"));
}

TEST_F(App, CreateWithOnlyAnIDDescribesTheNewInstance) {
  auto r = Do("POST", "/agents/", R"({"agent_id": "a"})");
  ASSERT_EQ(r->Status, 201);
  EXPECT_EQ(r->Body,
            "{\"agent_id\":\"a\",\"name\":null,\"model\":\"\",\"system_prompt\":null,\"tools\":[],\"subagents\":[],"
            "\"middleware\":[],\"hooks\":[],\"backend_type\":\"state\",\"sandbox_url\":null,\"has_interrupt_on\":false,"
            "\"skills\":[],\"loaded_skills\":[],\"memory\":[],\"has_response_format\":false,\"cache_enabled\":false,"
            "\"debug\":false,\"container_status\":null,\"container_error\":null}\n");
  EXPECT_EQ(json(*Do("GET", "/health"))["agents_loaded"], 3);
}

TEST_F(App, CreateWithAModelRecordShowsItsTextForm) {
  auto r = Do("POST", "/agents/", R"({"agent_id":"m","model":{"provider":"openai","model":"gpt-4o"},"tools":["calculate"],"debug":true})");
  ASSERT_EQ(r->Status, 201);
  auto v = json(*r);
  EXPECT_EQ(v["model"], "openai:gpt-4o");
  EXPECT_EQ(v["tools"], core::JSON({"calculate"}));
  EXPECT_EQ(v["debug"], true);
}

struct BadBody {
  const char* name;
  std::string body;
  const char* errorPrefix;
};

class CreateBadBody : public App, public ::testing::WithParamInterface<BadBody> {};

TEST_P(CreateBadBody, Is400WithTheReadersText) {
  auto r = Do("POST", "/agents/", GetParam().body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_THAT(json(*r)["error"].get<std::string>(), StartsWith(GetParam().errorPrefix));
  EXPECT_EQ(json(*Do("GET", "/health"))["agents_loaded"], 2) << "nothing registered";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateBadBody,
    ::testing::Values(BadBody{"Empty", "", "invalid JSON: unexpected end of JSON input"},
                      BadBody{"Malformed", "{\"agent_id\": ", "invalid JSON: "},
                      BadBody{"NotJSON", "agent_id=a", "invalid JSON: "},
                      BadBody{"WrongTypeOfID", R"({"agent_id": 5})", "invalid JSON: json: cannot read number"},
                      BadBody{"WrongTypeOfTools", R"({"agent_id": "a", "tools": "calculate"})", "invalid JSON: json: cannot read string"},
                      BadBody{"WrongTypeOfDebug", R"({"agent_id": "a", "debug": "yes"})", "invalid JSON: json: cannot read string"},
                      BadBody{"AnArray", R"([{"agent_id": "a"}])", "invalid JSON: json: cannot read array"}),
    [](const auto& info) { return info.param.name; });

TEST_F(App, DeleteTwiceIs204Then404NamingAgentAndUser) {
  ASSERT_EQ(Do("POST", "/agents/", R"({"agent_id":"d"})")->Status, 201);
  auto first = Do("DELETE", "/agents/d");
  EXPECT_EQ(first->Status, 204);
  EXPECT_EQ(first->Body, "");
  auto second = Do("DELETE", "/agents/d");
  EXPECT_EQ(second->Status, 404);
  EXPECT_EQ(second->Body, "{\"error\":\"agent \\\"d\\\" not found for user \\\"local\\\"\"}\n");
  // The template stays listed.
  bool listed = false;
  for (auto& a : json(*Do("GET", "/agents/"))) listed |= a["agent_id"] == "d";
  EXPECT_TRUE(listed);
}

TEST_F(App, ExternalToolsRegisterListAndDeregister) {
  auto tools = [&] {
    std::vector<std::string> out;
    auto v = json(*Do("GET", "/agents/tools/available"));
    for (auto& t : v["tools"])
      out.push_back(t["name"].get<std::string>() + "/" + t["source"].get<std::string>());
    return out;
  };
  EXPECT_EQ(tools(), (std::vector<std::string>{"calculate/builtin", "current_datetime/builtin", "ls/filesystem",
                                               "read_file/filesystem", "write_file/filesystem", "edit_file/filesystem",
                                               "glob/filesystem", "grep/filesystem", "execute/filesystem",
                                               "write_todos/todolist"}));
  const std::string body = R"({"name":"weather","description":"d","parameters":{"type":"object"},"callback_url":"http://127.0.0.1:1"})";
  auto reg = Do("POST", "/agents/tools/register", body);
  EXPECT_EQ(reg->Status, 200);
  EXPECT_EQ(reg->Body, "{\"name\":\"weather\",\"status\":\"registered\"}\n");
  ASSERT_EQ(Do("POST", "/agents/tools/register", body)->Status, 200);
  auto listed = tools();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "weather/external"), 1);
  auto del = Do("DELETE", "/agents/tools/deregister/weather");
  EXPECT_EQ(del->Body, "{\"name\":\"weather\",\"status\":\"deregistered\"}\n");
  EXPECT_EQ(Do("DELETE", "/agents/tools/deregister/weather")->Body, "{\"error\":\"tool \\\"weather\\\" not found\"}\n");
}

class RegisterBadBody : public App, public ::testing::WithParamInterface<BadBody> {};

TEST_P(RegisterBadBody, Is400) {
  auto r = Do("POST", "/agents/tools/register", GetParam().body);
  ASSERT_EQ(r->Status, 400);
  EXPECT_THAT(json(*r)["error"].get<std::string>(), StartsWith(GetParam().errorPrefix));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterBadBody,
    ::testing::Values(BadBody{"Empty", "", "invalid JSON: unexpected end of JSON input"},
                      BadBody{"Malformed", "{", "invalid JSON: "},
                      BadBody{"NoName", R"({"callback_url":"http://x"})", "name is required"},
                      BadBody{"NoCallback", R"({"name":"t"})", "callback_url is required"},
                      BadBody{"NameNotText", R"({"name":1,"callback_url":"http://x"})", "invalid JSON: json: cannot read number"},
                      BadBody{"ParametersNotObject", R"({"name":"t","callback_url":"http://x","parameters":"x"})",
                              "invalid JSON: json: cannot read string"}),
    [](const auto& info) { return info.param.name; });

TEST(AppTools, SearchToolIsListedOnlyWithAKey) {
  auto cfg = TestConfig();
  cfg.TavilyAPIKey = "k";
  RunningServer s(cfg);
  auto v = core::JSON::parse(servertest::Do(s.Port(), "GET", "/agents/tools/available")->Body);
  EXPECT_EQ(v["tools"][2], core::JSON({{"name", "internet_search"}, {"source", "builtin"}}));
}

TEST_F(App, HookCatalogue) {
  auto r = Do("DELETE", "/agents/hooks/available");  // any method
  ASSERT_EQ(r->Status, 200);
  auto hooks = json(*r)["hooks"];
  ASSERT_EQ(hooks.size(), 6u);
  EXPECT_THAT(r->Body, StartsWith("{\"hooks\":[{\"name\":\"tracing\",\"description\":\"Records timed spans for LLM "
                                  "and tool calls\",\"phases\":[\"wrap_model_call\",\"wrap_tool_call\"],"
                                  "\"configurable\":false,\"tools\":[]}"));
  EXPECT_EQ(hooks[2]["tools"].size(), 7u);
  EXPECT_EQ(hooks[3]["configurable"], true);
}

TEST_F(App, MessageSelfCheck) {
  auto r = Do("POST", "/agents/messages/test");
  ASSERT_EQ(r->Status, 200);
  auto v = json(*r);
  EXPECT_EQ(v["assistant_count"], 2);
  EXPECT_EQ(v["user_count"], 1);
  EXPECT_EQ(v["system_count"], 1);
  EXPECT_EQ(v["tool_count"], 1);
  EXPECT_EQ(v["chain_length"], 5);
  EXPECT_EQ(v["merged_length"], 6);
  EXPECT_EQ(v["token_estimate"], 12);
  EXPECT_EQ(v["last_content"], "2+2 = 4");
  EXPECT_EQ(v["last_role"], "assistant");
  EXPECT_EQ(v["validate_ok"], true);
  EXPECT_EQ(v["validate_error"], "");
  EXPECT_EQ(v["bad_role_error"], "message[0]: unknown role \"hacker\"");
  EXPECT_EQ(v["spoof_error"], "message[1]: role \"assistant\" not allowed (must be \"user\" or \"system\")");
  EXPECT_EQ(v["messages"][2]["tool_calls"][0]["args"], core::JSON({{"expression", "2+2"}}));
  EXPECT_THAT(r->Body, StartsWith("{\"assistant_count\":2,\"bad_role_error\":"));
}

TEST_F(App, TracesListAndFetch) {
  auto& store = *server->App().TraceStore;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto t = tracing::NewTrace("researcher", "th", "m", "invoke", 1);
    t->Finish();
    ids.push_back(t->TraceID);
    store.Put(t);
  }
  for (const char* q : {"", "?limit=0", "?limit=-3", "?limit=abc", "/"})
    EXPECT_EQ(json(*Do("GET", std::string("/agents/traces") + q)).size(), 3u) << q;
  auto two = json(*Do("GET", "/agents/traces?limit=2"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["trace_id"], ids[2]);
  auto one = Do("GET", "/agents/traces/" + ids[0]);
  EXPECT_EQ(one->Status, 200);
  EXPECT_EQ(json(*one)["trace_id"], ids[0]);
  EXPECT_EQ(Do("GET", "/agents/traces/nope")->Status, 404);
}

TEST(AppStartup, EmptyTraceStoreListsAnEmptyArray) {
  RunningServer s(TestConfig());
  EXPECT_EQ(servertest::Do(s.Port(), "GET", "/agents/traces")->Body, "[]\n");
}

TEST(AppSkills, CatalogueReadsEachDirectoryOnceBesideTheAgentsFile) {
  TempDir dir;
  dir.Write("skills/pdf/SKILL.md", "---\nname: pdf-tools\ndescription: >\n  Reads PDF files.\n  Writes summaries.\n"
                                   "sample-prompts:\n  - Summarise this\n  - Read that\nicon: doc\n---\nbody\n");
  dir.Write("skills/plain/SKILL.md", "no front matter here");
  dir.Write("skills/empty/.keep", "");
  dir.Write("skills/a-file.md", "not a directory");
  auto cfg = TestConfig();
  cfg.ConfigPath = dir.Write("agents.yaml", R"(
agents:
  one:
    skills: {paths: [skills, missing]}
  two:
    skills: {paths: [skills]}
)");
  RunningServer s(cfg);
  auto r = servertest::Do(s.Port(), "GET", "/agents/skills/available");
  ASSERT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body,
            "{\"skills\":[{\"name\":\"pdf-tools\",\"description\":\"Reads PDF files. Writes summaries.\","
            "\"sample_prompts\":[\"Summarise this\",\"Read that\"],\"icon\":\"doc\"},"
            "{\"name\":\"plain\",\"description\":\"\",\"sample_prompts\":[],\"icon\":\"\"}]}\n");
}

TEST_F(App, EventStreamDeliversTheCallersNoticesOnly) {
  Client c(server->Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/agents/events")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  auto& bus = *server->App().Deps.EventBus;
  bus.Broadcast("container_status:bob");
  bus.Broadcast("container_status:local");
  bus.Broadcast("ping");
  EXPECT_EQ(c.ReadUntil("event: ping\n"), "event: container_status\ndata: {}\n\nevent: ping\ndata: {}\n\n");
  c.Close();
  // The handler notices the hang-up and ends, closing the connection.
  EXPECT_TRUE(server->Server().WaitOpenConnections(0, std::chrono::seconds(20)));
}

TEST_F(App, EventStreamSendsKeepAliveComments) {
  handlers::eventsKeepAliveMs = 20;
  Client c(server->Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/agents/events")));
  ASSERT_TRUE(c.ReadHead());
  EXPECT_THAT(c.ReadUntil(": keep-alive\n\n"), StartsWith(": keep-alive\n\n"));
  handlers::eventsKeepAliveMs = 30000;
}

TEST_F(App, BodyAboveTheSettingGets413JSONWithCrossOriginHeaders) {
  auto cfg = TestConfig();
  cfg.MaxBodyBytes = 100;
  RunningServer s(cfg);
  auto r = servertest::Do(s.Port(), "POST", "/agents/", std::string(1000, ' '));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 413);
  EXPECT_EQ(r->Body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(servertest::Do(s.Port(), "GET", "/health")->Status, 200);
}

}  // namespace
}  // namespace servertest
