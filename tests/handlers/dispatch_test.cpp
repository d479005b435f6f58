// The route table under /agents, called directly with recorded responses, and the skill
// front matter reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers/handlers.h"
#include "handlers/recorder.h"

namespace {

using handlerstest::MakeRequest;
using handlerstest::Recorder;
using ::testing::StartsWith;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    deps.Registry = agent::NewRegistry();
    deps.TraceStore = tracing::NewStore(10);
    deps.ExternalTools = tools::NewToolStore();
    deps.ResolveUser = [](const http::Request& r) { return r.Header.Value("X-User"); };
    agent::AgentConfig c;
    c.Name = "R";
    deps.Registry->RegisterTemplate("researcher", c);
    handlers::RegisterRoutes(mux, deps);
  }
  Recorder Serve(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& user = "alice") {
    Recorder w;
    auto r = MakeRequest(method, path, body);
    r.Header.Set("X-User", user);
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
      {"GET", "/agents/resume", 501, "{\"error\":\"resume not yet implemented\"}\n"},
      {"POST", "/agents/x/resume", 501, "{\"error\":\"resume not yet implemented\"}\n"},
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

TEST_F(Dispatch, WithoutResolverEveryoneIsLocal) {
  deps.ResolveUser = nullptr;
  handlers::agentHandler h(deps);
  EXPECT_EQ(handlers::resolveUsername(h.deps, MakeRequest("GET", "/")), "local");
}

TEST_F(Dispatch, RegisterWithoutToolStoreIs500) {
  deps.ExternalTools = nullptr;
  handlers::agentHandler h(deps);
  Recorder w;
  auto r = MakeRequest("POST", "/agents/tools/register", R"({"name":"t","callback_url":"http://x"})");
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
