// The API's changes to the agents — a template created, hooks changed, a backend
// switched, a tool registered and another removed, an instance deleted — kept in the
// database: a server started again on it shows the agents exactly as before, whether
// the database is an SQLite file or PostgreSQL.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.h"
#include "storage/database.h"
#include "storage/scratch_postgres.h"
#include "support/model_standins.h"
#include "support/test_client.h"

namespace servertest {
namespace {

constexpr const char* kAgents = R"(
agents:
  chat:
    model: openai:gpt-test
  claude:
    model: anthropic:claude-test
  worker:
    model: openai:gpt-test
    backend:
      type: local
      workdir: {}
)";

// The server on an agents file and a database that outlive it.
class StoredChanges : public ::testing::Test {
 protected:
  std::unique_ptr<RunningServer> start() {
    auto where = storage::ParseDatabaseURL(url);
    EXPECT_TRUE(where) << where.error().Text();
    auto stores = storage::OpenStores(*where);
    EXPECT_TRUE(stores) << stores.error().Text();
    auto cfg = TestConfig();
    cfg.ConfigPath = dir.Write("agents.yaml", fmt::format(kAgents, (dir.Path() / "ws").string()));
    cfg.Providers.OpenAIBaseURL = model.OpenAIBaseURL();
    cfg.Providers.OpenAIAPIKey = "test-key";
    auto options = NoStatic();
    options.Stores = *stores;
    return std::make_unique<RunningServer>(cfg, options);
  }

  // What the API shows of the agents and tools.
  std::vector<std::string> view(RunningServer& s) {
    std::vector<std::string> out;
    for (const char* target : {"/agents/chat", "/agents/claude", "/agents/worker", "/agents/helper",
                               "/agents/chat/flow", "/agents/tools/available"}) {
      auto r = Do(s.Port(), "GET", target);
      out.push_back(r ? fmt::format("{} {} {}", target, r->Status, r->Body) : std::string(target) + " no reply");
    }
    return out;
  }

  void restartShowsTheAgentsAsTheyWere();

  TempDir dir;
  testsupport::ModelStandIn model;
  std::string url;
};

void StoredChanges::restartShowsTheAgentsAsTheyWere() {
  std::vector<std::string> before;
  {
    auto s = start();
    auto plain = view(*s);
    struct Step {
      const char* method;
      const char* target;
      const char* body;
      int status;
    } steps[] = {
        {"POST", "/agents/", R"({"agent_id":"helper","name":"Helper","model":"openai:gpt-test","system_prompt":"You help.","tools":["calculate"],"debug":true})", 201},
        {"POST", "/agents/tools/register", R"({"name":"lookup","description":"Looks up","parameters":{"type":"object"},"callback_url":"http://127.0.0.1:9/cb"})", 200},
        {"POST", "/agents/tools/register", R"({"name":"gone","callback_url":"http://127.0.0.1:9/gone"})", 200},
        {"DELETE", "/agents/tools/deregister/gone", "", 200},
        {"PATCH", "/agents/chat/hooks", R"({"add":["summarization"],"config":{"summarization":{"keep":3}}})", 200},
        {"PATCH", "/agents/chat/hooks", R"({"remove":["tracing"]})", 200},
        {"PATCH", "/agents/worker/backend", R"({"mode":"local"})", 200},
        {"PATCH", "/agents/claude/hooks", R"({"remove":["tracing"]})", 200},
        {"DELETE", "/agents/claude", "", 204},
    };
    for (const auto& step : steps) {
      auto r = Do(s->Port(), step.method, step.target, step.body);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->Status, step.status) << step.target << " " << r->Body;
    }
    before = view(*s);
    ASSERT_NE(before, plain);
  }
  auto again = start();
  EXPECT_EQ(view(*again), before);
}

TEST_F(StoredChanges, InSQLite) {
  url = "sqlite:" + (dir.Path() / "state.db").string();
  restartShowsTheAgentsAsTheyWere();
}

TEST_F(StoredChanges, InPostgres) {
  VARND_NEED_POSTGRES();
  testsupport::ScratchPostgres db;
  url = db.URL();
  restartShowsTheAgentsAsTheyWere();
}

// In memory nothing outlives the server: it starts again from the agents file alone.
TEST_F(StoredChanges, InMemoryTheyAreGone) {
  auto fresh = view(*start());
  {
    auto s = start();
    auto r = Do(s->Port(), "PATCH", "/agents/chat/hooks", R"({"remove":["tracing"]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 200);
    ASSERT_NE(view(*s), fresh);
  }
  EXPECT_EQ(view(*start()), fresh);
}

}  // namespace
}  // namespace servertest
