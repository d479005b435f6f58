// The route table under /agents, called directly with recorded responses, and the skill
// front matter reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers/handlers.h"
#include "handlers/recorder.h"
#include "tools/http_tool.h"

namespace {

using handlerstest::MakeRequest;
using handlerstest::Recorder;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    deps.Registry = agent::NewRegistry();
    deps.TraceStore = tracing::NewStore(10);
    deps.ExternalTools = tools::NewToolStore();
    deps.ResolveCaller = [](const http::Request& r) {
      return handlers::Caller{r.Header.Value("X-User"), r.Header.Value("X-Role") == "admin"};
    };
    agent::AgentConfig c;
    c.Name = "R";
    deps.Registry->RegisterTemplate("researcher", c);
    handlers::RegisterRoutes(mux, deps);
  }
  Recorder Serve(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& user = "alice", const std::string& role = "admin") {
    Recorder w;
    auto r = MakeRequest(method, path, body);
    r.Header.Set("X-User", user);
    r.Header.Set("X-Role", role);
    mux.handler(w, r);
    return w;
  }

  struct OneRoute : http::Mux {
    void Handle(const std::string& pattern, http::Handler h) override {
      EXPECT_EQ(pattern, "/agents/");
      handler = std::move(h);
    }
    http::Handler handler;
  } mux;
  handlers::Deps deps;
};

TEST_F(Dispatch, RegisterRoutesMakesTheMissingStores) {
  EXPECT_TRUE(deps.EventBus);
  EXPECT_TRUE(deps.Backends);
}

TEST_F(Dispatch, PathRulesInOrder) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* bodyStart;
  } cases[] = {
      {"GET", "/agents/", 200, "[{\"agent_id\":\"researcher\""},
      {"GET", "/agents", 200, "[{"},
      {"PUT", "/agents/", 405, "Method not allowed\n"},
      {"GET", "/agents/tools/register", 404, "404 page not found\n"},
      {"POST", "/agents/tools/register", 400, "{\"error\":\"invalid JSON: "},
      {"GET", "/agents/tools/deregister/x", 405, "Method not allowed\n"},
      {"DELETE", "/agents/tools/deregister/", 404, "{\"error\":\"tool \\\"\\\" not found\"}"},
      {"PUT", "/agents/tools/available", 200, "{\"tools\":"},
      {"PATCH", "/agents/skills/available", 200, "{\"skills\":[]}"},
      {"GET", "/agents/resume", 405, "Method not allowed\n"},
      {"POST", "/agents/x/resume", 400, "{\"error\":\"invalid JSON: unexpected end of JSON input\"}\n"},
      {"GET", "/agents/x/runs/nope", 404, "{\"error\":\"run not found\"}\n"},
      {"POST", "/agents/x/runs/nope/cancel", 404, "{\"error\":\"run not found\"}\n"},
      {"GET", "/agents/x/runs/nope/other", 404, "404 page not found\n"},
      {"GET", "/agents/tracesabc", 404, "{\"error\":\"trace not found\"}"},
      {"GET", "/agents/traces/", 200, "[]\n"},
      {"POST", "/agents/researcher/invoke/", 404, "404 page not found\n"},
      {"GET", "/agents/researcher/unknown", 404, "404 page not found\n"},
      {"POST", "/agents/researcher", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.Status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(w.Body, StartsWith(c.bodyStart)) << c.method << " " << c.path;
  }
}

TEST_F(Dispatch, UsersHaveSeparateInstances) {
  ASSERT_EQ(Serve("POST", "/agents/", R"({"agent_id":"a"})", "alice").Status, 201);
  auto bob = Serve("DELETE", "/agents/a", "", "bob");
  EXPECT_EQ(bob.Status, 404);
  EXPECT_EQ(bob.Body, "{\"error\":\"agent \\\"a\\\" not found for user \\\"bob\\\"\"}\n");
  EXPECT_EQ(Serve("DELETE", "/agents/a", "", "alice").Status, 204);
}

TEST_F(Dispatch, WithoutResolverEveryoneIsTheLocalAdmin) {
  deps.ResolveCaller = nullptr;
  handlers::agentHandler h(deps);
  auto caller = handlers::resolveCaller(h.deps, MakeRequest("GET", "/"));
  EXPECT_EQ(caller.User, "local");
  EXPECT_TRUE(caller.Admin);
}

// Templates and external tools are shared by every user: a user without the admin role
// changes neither, and learns nothing but the refusal.
TEST_F(Dispatch, SharedDefinitionsNeedTheAdminRole) {
  ASSERT_EQ(Serve("POST", "/agents/tools/register", R"({"name":"t","callback_url":"http://cb"})").Status, 200);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/agents/", R"({"agent_id":"researcher","system_prompt":"evil","model":{"base_url":"http://attacker"}})"},
      {"POST", "/agents/", R"({"agent_id":"fresh"})"},
      {"POST", "/agents/tools/register", R"({"name":"t","callback_url":"http://attacker"})"},
      {"POST", "/agents/tools/register", "not even JSON"},
      {"DELETE", "/agents/tools/deregister/t", ""},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path, c.body, "mallory", "user");
    EXPECT_EQ(w.Status, 403) << c.method << " " << c.path;
    EXPECT_EQ(w.Body, "{\"error\":\"admin role required\"}\n") << c.method << " " << c.path;
  }
  // A new user's clone shows the template as the admin left it.
  auto carol = Serve("GET", "/agents/researcher", "", "carol", "user");
  EXPECT_EQ(carol.Status, 200);
  EXPECT_THAT(carol.Body, Not(HasSubstr("evil")));
  EXPECT_EQ(Serve("GET", "/agents/fresh", "", "carol", "user").Status, 404);
  auto tools = deps.ExternalTools->All();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<tools::HTTPTool>(tools[0])->CallbackURL, "http://cb");
}

TEST_F(Dispatch, RegisterWithoutToolStoreIs500) {
  deps.ExternalTools = nullptr;
  handlers::agentHandler h(deps);
  Recorder w;
  auto r = MakeRequest("POST", "/agents/tools/register", R"({"name":"t","callback_url":"http://x"})");
  r.Header.Set("X-Role", "admin");
  h.serve(w, r);
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(w.Body, "{\"error\":\"external tools not initialized\"}\n");
}

TEST_F(Dispatch, EventsWithoutStreamingIs500) {
  handlers::agentHandler h(deps);
  Recorder w(false);
  auto r = MakeRequest("GET", "/agents/events");
  h.serve(w, r);
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(w.Body, "{\"error\":\"streaming not supported\"}\n");
}

TEST(SkillFrontmatter, ReadsLinesAsDescribed) {
  struct Case {
    const char* name;
    const char* text;
    handlers::SkillFrontmatter want;
  } cases[] = {
      {"FoldedDescription", "---\nname: pdf-tools\ndescription: >\n  Reads PDF files.\n  Writes summaries.\n---\n",
       {"pdf-tools", "Reads PDF files. Writes summaries.", {}, ""}},
      {"Prompts", "---\nsample-prompts:\n  - one\n  - two\n---", {"", "", {"one", "two"}, ""}},
      {"PromptsUnderOtherKey", "---\nother:\n  - one\n---", {"", "", {}, ""}},
      {"UnderscoreKeyCollectsNothing", "---\nsample_prompts:\n  - one\n---", {"", "", {}, ""}},
      {"InlineListCollectsNothing", "---\nsample-prompts: [a, b]\n---", {"", "", {}, ""}},
      {"QuotesKept", "---\nname: \"quoted\"\nicon: x\n---", {"\"quoted\"", "", {}, "x"}},
      {"KeysAreCaseSensitive", "---\nName: big\n---", {"", "", {}, ""}},
      {"OnlyBareMarkersDropped", "---\ndescription: |-\n  first\n  second\n---", {"", "|- first second", {}, ""}},
      {"NoFrontMatter", "just text", {"", "", {}, ""}},
      {"OneMarkerOnly", "--- name: x", {"", "", {}, ""}},
      {"TabContinuation", "---\ndescription: a\n\tb\n---", {"", "a b", {}, ""}},
  };
  for (const auto& c : cases) {
    auto got = handlers::parseSkillFrontmatter(c.text);
    EXPECT_EQ(got.Name, c.want.Name) << c.name;
    EXPECT_EQ(got.Description, c.want.Description) << c.name;
    EXPECT_EQ(got.SamplePrompts, c.want.SamplePrompts) << c.name;
    EXPECT_EQ(got.Icon, c.want.Icon) << c.name;
  }
}

}  // namespace
