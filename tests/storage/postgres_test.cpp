// What PostgreSQL adds to the stores: several server processes share one database. Two
// stores on one database stand for two processes: runs on one thread take turns across
// them and no message is lost when both append to it at once; a lease left by a vanished
// holder expires while a live holder's is renewed; appends from several processes are
// numbered in commit order; the peer link carries a message, of any topic, to the other
// process only; and a database that goes away fails saves with the reason, then works
// again when it comes back.

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/json.h"
#include "storage/database.h"
#include "storage/postgres_changes.h"
#include "storage/postgres_link.h"
#include "storage/postgres_pool.h"
#include "storage/postgres_threads.h"
#include "scratch_postgres.h"

namespace {

using agent::ThreadKey;
using core::Context;
using ::testing::HasSubstr;
using Topic = core::PeerLink::Topic;

// What a peer link hands its handler, for the test to wait on.
using Heard = core::Channel<std::pair<Topic, std::string>>;

class Postgres : public ::testing::Test {
 protected:
  void SetUp() override {
    VARND_NEED_POSTGRES();
    pg.emplace();
    // The schema, made by opening the stores once.
    auto stores = storage::OpenStores(*storage::ParseDatabaseURL(pg->URL()));
    ASSERT_TRUE(stores) << stores.error().Text();
  }

  // A "process": a pool of its own on the shared database.
  std::shared_ptr<storage::PostgresPool> process() const {
    return std::make_shared<storage::PostgresPool>(pg->URL(), storage::kPostgresPoolSize);
  }

  static std::shared_ptr<storage::PostgresThreadStore> threads(std::shared_ptr<storage::PostgresPool> pool,
                                                                std::chrono::milliseconds lease = storage::kThreadLease) {
    return std::make_shared<storage::PostgresThreadStore>(std::move(pool), 16, lease);
  }

  // Waits up to ten seconds for what the link heard next.
  static std::optional<std::pair<Topic, std::string>> next(Heard& heard) {
    auto [ctx, cancel] = core::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto got = heard.Receive(ctx);
    cancel();
    return got;
  }

  static std::shared_ptr<storage::PostgresPeerLink> link(std::shared_ptr<storage::PostgresPool> pool,
                                                         const std::string& token, Heard& heard) {
    auto opened = storage::PostgresPeerLink::Open(std::move(pool), token);
    EXPECT_TRUE(opened) << opened.error().Text();
    (*opened)->OnMessage([&heard](Topic topic, const std::string& payload) { (void)heard.TrySend({topic, payload}); });
    return *opened;
  }

  std::optional<testsupport::ScratchPostgres> pg;
};

TEST_F(Postgres, RunsOnOneThreadTakeTurnsAcrossProcesses) {
  auto a = threads(process()), b = threads(process());
  const ThreadKey key{"bob", "t1"};
  auto held = a->Acquire(Context::Background(), key);
  ASSERT_TRUE(held);

  // While A runs, B cannot have the thread.
  auto [brief, cancelBrief] = core::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto refused = b->Acquire(brief, key);
  cancelBrief();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::DeadlineExceeded())) << refused.error().Text();
  // Another thread of the same user, and the same thread id of another user, are free.
  EXPECT_TRUE(b->Acquire(Context::Background(), {"bob", "t2"}));
  EXPECT_TRUE(b->Acquire(Context::Background(), {"carol", "t1"}));

  // B waits; it has the thread once A lets go, and not before.
  std::atomic<bool> released{false};
  core::Channel<bool> gotIt(1);
  std::thread waiter([&] {
    auto mine = b->Acquire(Context::Background(), key);
    (void)gotIt.TrySend(mine.has_value() && released.load());
  });
  released = true;
  held = core::Fail("released");
  auto got = gotIt.Receive();
  waiter.join();
  EXPECT_EQ(got, std::optional<bool>(true));
}

TEST_F(Postgres, NoMessageIsLostWhenTwoProcessesAppendToOneThreadAtOnce) {
  constexpr int kWorkers = 4, kRuns = 15;  // two per process
  std::shared_ptr<storage::PostgresThreadStore> stores[] = {threads(process()), threads(process())};
  const ThreadKey key{"bob", "shared"};
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      auto& store = *stores[w % 2];
      for (int i = 0; i < kRuns; ++i) {
        auto turn = store.Acquire(Context::Background(), key);
        auto state = turn ? store.LoadOrCreate(Context::Background(), key) : core::Fail(turn.error());
        if (!state) {
          ++failures;
          continue;
        }
        (*state)->Messages.Human("w" + std::to_string(w) + " run " + std::to_string(i));
        if (!store.Save(Context::Background(), key, *state)) ++failures;
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  for (auto& store : stores) {
    auto kept = store->LoadOrCreate(Context::Background(), key);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)->Messages.size(), size_t{kWorkers * kRuns});
  }
}

TEST_F(Postgres, AVanishedHoldersLeaseExpiresALiveOnesIsRenewed) {
  const ThreadKey key{"bob", "t1"};
  // A holder that went away without letting go: its lease runs out in a second.
  pg->Here("INSERT INTO thread_leases (user_name, thread_id, holder, expires_at) "
           "VALUES ('bob', 't1', 'vanished', now() + interval '1 second')");
  auto b = threads(process());
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  auto taken = b->Acquire(ctx, key);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  taken = core::Fail("released");

  // A live holder with the same short lease keeps renewing it for as long as it runs.
  auto a = threads(process(), std::chrono::milliseconds(900));
  auto held = a->Acquire(Context::Background(), key);
  ASSERT_TRUE(held);
  auto [wait, cancelWait] = core::WithTimeout(Context::Background(), std::chrono::milliseconds(2500));
  auto refused = b->Acquire(wait, key);
  cancelWait();
  EXPECT_FALSE(refused);
  held = core::Fail("released");
  EXPECT_TRUE(b->Acquire(ctx, key));
  cancel();
}

TEST_F(Postgres, TheOtherProcessHearsAMessageTheSenderDoesNot) {
  Heard heardA(16), heardB(16);
  auto a = link(process(), "process-a", heardA);
  auto b = link(process(), "process-b", heardB);
  a->Publish(Topic::Notices, R"({"event":"x"})");
  EXPECT_EQ(next(heardB), std::pair(Topic::Notices, std::string(R"({"event":"x"})")));
  // Had A heard its own message, it would come before this one.
  b->Publish(Topic::Changes, "after");
  EXPECT_EQ(next(heardA), std::pair(Topic::Changes, std::string("after")));

  // An append to the change log is announced when it commits, under the log's token.
  storage::PostgresChangeLog logA(process(), "process-a");
  auto seq = logA.Append(Context::Background(), "template", {{"name", "t"}});
  ASSERT_TRUE(seq);
  EXPECT_EQ(next(heardB), std::pair(Topic::Changes, std::to_string(*seq)));
}

TEST_F(Postgres, EveryTopicReachesTheOtherProcessAsItself) {
  Heard heardA(16), heardB(16);
  auto a = link(process(), "process-a", heardA);
  auto b = link(process(), "process-b", heardB);
  for (Topic topic : {Topic::Changes, Topic::Notices, Topic::Runs}) {
    const std::string payload = "cancel 0123456789abcdef0123456789abcdef";
    a->Publish(topic, payload);
    EXPECT_EQ(next(heardB), std::pair(topic, payload)) << static_cast<int>(topic);
  }
}

TEST_F(Postgres, AppendsFromSeveralProcessesAreNumberedInCommitOrder) {
  constexpr int kWriters = 4, kAppends = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      storage::PostgresChangeLog log(process(), "p" + std::to_string(w));
      for (int i = 0; i < kAppends; ++i) EXPECT_TRUE(log.Append(Context::Background(), "n", {{"w", w}, {"i", i}}));
    });
  // A reader following along never finds a change below one it has already seen.
  storage::PostgresChangeLog reader(process(), "reader");
  int64_t seen = 0, count = 0;
  while (count < kWriters * kAppends) {
    auto batch = reader.Since(Context::Background(), seen);
    ASSERT_TRUE(batch);
    for (const auto& c : *batch) {
      EXPECT_EQ(c.Seq, seen + 1);
      seen = c.Seq;
      ++count;
    }
  }
  for (auto& t : writers) t.join();
  // Each writer's own appends are in its order.
  std::vector<int> last(kWriters, -1);
  auto all = reader.Since(Context::Background(), 0);
  ASSERT_TRUE(all);
  for (const auto& c : *all) {
    const int w = c.Data["w"], i = c.Data["i"];
    EXPECT_EQ(i, last[w] + 1);
    last[w] = i;
  }
}

TEST_F(Postgres, ADatabaseThatGoesAwayFailsSavesThenWorksAgainWhenBack) {
  Heard heard(16);  // first: outlives the link that sends to it
  auto stores = storage::OpenStores(*storage::ParseDatabaseURL(pg->URL()));
  ASSERT_TRUE(stores);
  stores->Peers->OnMessage([&heard](Topic topic, const std::string& payload) { (void)heard.TrySend({topic, payload}); });
  const ThreadKey key{"bob", "t1"};
  auto state = agent::NewThreadState(key);
  state->Messages.Human("one");
  ASSERT_TRUE(stores->Threads->Save(Context::Background(), key, state));

  // Gone: no new sessions, and every open one (the pool's, the link's) ended, waited for.
  pg->Server("ALTER DATABASE " + pg->Name() + " ALLOW_CONNECTIONS false");
  pg->Server("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" + pg->Name() + "'");
  state->Messages.Human("two");
  auto failed = stores->Threads->Save(Context::Background(), key, state);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("saving thread t1: connecting to \"postgresql://"));
  EXPECT_THAT(failed.error().Text(), HasSubstr("is not currently accepting connections"));

  // Back: the next save goes through, and the link, listening again, says to catch up.
  pg->Server("ALTER DATABASE " + pg->Name() + " ALLOW_CONNECTIONS true");
  ASSERT_TRUE(stores->Threads->Save(Context::Background(), key, state));
  auto kept = storage::OpenStores(*storage::ParseDatabaseURL(pg->URL()));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept->Threads->LoadOrCreate(Context::Background(), key))->Messages.size(), 2u);
  EXPECT_EQ(next(heard), std::pair(Topic::Changes, std::string()));
}

}  // namespace
