// Two servers on one PostgreSQL database behave as one: a conversation goes on across
// them, runs on one thread through both take turns, a change made through one server's
// API takes effect on the other, and a container notice published on one reaches the
// event streams of the other. Each server has its own connections, caches, registry
// and link, as two processes would.

#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent_server.h"
#include "core/channel.h"
#include "fixture.h"
#include "storage/database.h"
#include "storage/scratch_postgres.h"
#include "support/model_standins.h"
#include "support/test_client.h"

namespace servertest {
namespace {

using testsupport::StreamReply;

std::string invokeBody(const std::string& thread, const std::string& text) {
  return R"({"thread_id":")" + thread + R"(","messages":[{"role":"user","content":")" + text + R"("}]})";
}

class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    VARND_NEED_POSTGRES();
    db = std::make_unique<testsupport::ScratchPostgres>();
    model.Enqueue(StreamReply(testsupport::OpenAITextStream({"ok"})));
    a = start();
    b = start();
  }

  std::unique_ptr<RunningServer> start() {
    auto where = storage::ParseDatabaseURL(db->URL());
    EXPECT_TRUE(where) << where.error().Text();
    auto stores = storage::OpenStores(*where);
    EXPECT_TRUE(stores) << stores.error().Text();
    auto cfg = TestConfig();
    cfg.ConfigPath = dir.Write("agents.yaml", "agents:\n  chat:\n    model: openai:gpt-test\n");
    cfg.Providers.OpenAIBaseURL = model.OpenAIBaseURL();
    cfg.Providers.OpenAIAPIKey = "test-key";
    auto options = NoStatic();
    options.Stores = *stores;
    return std::make_unique<RunningServer>(cfg, options);
  }

  // Waits until b has applied every change a has made.
  bool bCaughtUp() {
    return b->App().Deps.Changes->WaitApplied(a->App().Deps.Changes->Applied(), std::chrono::seconds(30));
  }

  // "role:content" of each message the model was sent in its n-th request.
  std::vector<std::string> sent(size_t n) {
    std::vector<std::string> out;
    const auto body = core::JSON::parse(model.Requests().at(n).Body);
    for (const auto& m : body["messages"])
      out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    return out;
  }

  TempDir dir;
  testsupport::ModelStandIn model;
  std::unique_ptr<testsupport::ScratchPostgres> db;
  std::unique_ptr<RunningServer> a, b;
};

TEST_F(SharedDatabase, AConversationGoesOnOnTheOtherServer) {
  auto first = Do(a->Port(), "POST", "/agents/chat/invoke", invokeBody("t", "hello"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Status, 200) << first->Body;
  auto second = Do(b->Port(), "POST", "/agents/chat/invoke", invokeBody("t", "again"));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Status, 200) << second->Body;
  EXPECT_EQ(sent(1), (std::vector<std::string>{"user:hello", "assistant:ok", "user:again"}));
  // And back on the first, whose cached copy of the thread is now behind.
  auto third = Do(a->Port(), "POST", "/agents/chat/invoke", invokeBody("t", "once more"));
  ASSERT_TRUE(third);
  EXPECT_EQ(sent(2).size(), 5u);
  // Both servers list both runs' traces.
  auto traces = Do(b->Port(), "GET", "/agents/traces");
  ASSERT_TRUE(traces);
  EXPECT_EQ(core::JSON::parse(traces->Body).size(), 3u);
}

TEST_F(SharedDatabase, RunsOnOneThreadThroughBothServersTakeTurns) {
  constexpr int kPerServer = 6;
  std::vector<std::future<int>> runs;
  for (int i = 0; i < kPerServer; ++i)
    for (auto* s : {a.get(), b.get()})
      runs.push_back(std::async(std::launch::async, [port = s->Port(), i] {
        auto r = Do(port, "POST", "/agents/chat/invoke", invokeBody("shared", fmt::format("m{}", i)));
        return r ? r->Status : 0;
      }));
  for (auto& r : runs) EXPECT_EQ(r.get(), 200);
  auto last = Do(a->Port(), "POST", "/agents/chat/invoke", invokeBody("shared", "last"));
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Status, 200) << last->Body;
  // Every turn is there whole, one after another: no run saw a state without an earlier
  // finished one.
  auto messages = sent(2 * kPerServer);
  ASSERT_EQ(messages.size(), 4u * kPerServer + 1);
  for (size_t i = 0; i + 1 < messages.size(); i += 2) {
    EXPECT_TRUE(messages[i].starts_with("user:m")) << messages[i];
    EXPECT_EQ(messages[i + 1], "assistant:ok");
  }
}

TEST_F(SharedDatabase, AChangeMadeOnOneServerTakesEffectOnTheOther) {
  auto created = Do(a->Port(), "POST", "/agents/",
                    R"({"agent_id":"helper","name":"Helper","model":"openai:gpt-test","system_prompt":"You help."})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->Status, 201) << created->Body;
  auto tool = Do(a->Port(), "POST", "/agents/tools/register",
                 R"({"name":"lookup","callback_url":"http://127.0.0.1:9/cb"})");
  ASSERT_TRUE(tool);
  ASSERT_EQ(tool->Status, 200) << tool->Body;
  // b assembled chat before the tool came: the change drops its cached agent.
  auto before = Do(b->Port(), "GET", "/agents/chat/flow");
  ASSERT_TRUE(before);
  ASSERT_TRUE(bCaughtUp());

  auto listed = Do(b->Port(), "GET", "/agents/");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->Body.find("\"agent_id\":\"helper\""), std::string::npos) << listed->Body;
  auto flow = Do(b->Port(), "GET", "/agents/chat/flow");
  ASSERT_TRUE(flow);
  EXPECT_NE(flow->Body.find("\"lookup\""), std::string::npos) << flow->Body;
  auto hooks = Do(b->Port(), "PATCH", "/agents/chat/hooks", R"({"remove":["tracing"]})");
  ASSERT_TRUE(hooks);
  ASSERT_EQ(hooks->Status, 200);
  // The hook change is the caller's own instance on either server.
  ASSERT_TRUE(a->App().Deps.Changes->WaitApplied(b->App().Deps.Changes->Applied(), std::chrono::seconds(30)));
  auto onA = Do(a->Port(), "GET", "/agents/chat/flow");
  auto onB = Do(b->Port(), "GET", "/agents/chat/flow");
  ASSERT_TRUE(onA && onB);
  EXPECT_EQ(onA->Body, onB->Body);
  EXPECT_EQ(onA->Body.find("\"tracing\""), std::string::npos) << onA->Body;
}

TEST_F(SharedDatabase, AContainerNoticeReachesTheOtherServersEventStream) {
  Client c(b->Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/agents/events")));
  ASSERT_TRUE(c.ReadHead());
  a->App().Deps.EventBus->Broadcast("container_status:local");
  a->App().Deps.EventBus->Broadcast("ping");
  EXPECT_EQ(c.ReadUntil("event: ping\n"), "event: container_status\ndata: {}\n\nevent: ping\ndata: {}\n\n");
  c.Close();
}

// The run goes on on a; its stream is rejoined and the run cancelled through b.
TEST_F(SharedDatabase, ACancelAndARejoinSentToTheOtherServerReachTheRun) {
  core::Channel<int> asked(1), closed(1);  // outlive the servers that signal on them
  testsupport::ServiceReply held;
  held.custom = [&](const testsupport::RecordedRequest&, testsupport::Reply& reply) {
    reply.Start(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(testsupport::OpenAIDelta({{"content", "partly"}}));
    asked.TrySend(1);
    if (reply.WaitPeerClosed()) closed.TrySend(1);
  };
  // The scripted "ok" answers a first run; the held answer is the next one.
  model.Enqueue(held);
  ASSERT_EQ(Do(a->Port(), "POST", "/agents/chat/invoke", invokeBody("w", "warm"))->Status, 200);
  auto started = Do(a->Port(), "POST", "/agents/chat/invoke",
                    R"({"background":true,"messages":[{"role":"user","content":"x"}]})");
  ASSERT_EQ(started->Status, 202) << started->Body;
  const std::string location = started->Header("Location");
  ASSERT_TRUE(asked.Receive());

  // b follows the run through the database while a runs it.
  Client follower(b->Port());
  ASSERT_TRUE(follower.Send(RequestText("GET", location + "/stream")));
  ASSERT_EQ(follower.ReadHead()->Status, 200);
  follower.ReadUntil("partly");

  auto cancel = Do(b->Port(), "POST", location + "/cancel");
  ASSERT_EQ(cancel->Status, 200) << cancel->Body;
  EXPECT_EQ(core::JSON::parse(cancel->Body)["status"], "cancelled");
  EXPECT_TRUE(closed.Receive()) << "a aborted the model call";

  auto seen = ParseEvents(follower.ReadUntil("cancelled\"}\n\n"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().name, "on_chat_model_start");
  EXPECT_EQ(seen.back().name, "error");
  EXPECT_EQ(seen.back().id, static_cast<int64_t>(seen.size()));
}

}  // namespace
}  // namespace servertest
