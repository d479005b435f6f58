// Writes made at the same time on an SQLite file share commits and still each get their
// own outcome: many threads saving threads (their own and shared ones) all succeed, and
// the file read afresh holds the last state of each, the one the live store also gives;
// a write that fails inside a shared commit fails alone.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using agent::ThreadKey;
using core::Context;

storage::Stores openFile(const std::string& path) {
  storage::Location where;
  where.Type = storage::Location::Kind::SQLite;
  where.Path = path;
  auto stores = storage::OpenStores(where);
  EXPECT_TRUE(stores) << (stores ? "" : stores.error().Text());
  return std::move(*stores);
}

std::string stateText(agent::ThreadStore& store, const ThreadKey& key) {
  auto s = store.LoadOrCreate(Context::Background(), key);
  EXPECT_TRUE(s) << key.ID;
  return s ? core::Dump(agent::ToJSON(**s)) : "";
}

// A one-shot gate the test opens once every writer is under way.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(GroupCommit, ConcurrentSavesAllSucceedAndTheFileHoldsTheLastOfEach) {
  testsupport::TempDir dir;
  const std::string path = (dir.Path() / "state.db").string();
  constexpr int kWriters = 16, kRounds = 20;
  const std::vector<ThreadKey> shared = {{"u", "shared-a"}, {"v", "shared-b"}};
  {
    auto stores = openFile(path);
    Gate start;
    std::vector<std::thread> writers;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        start.Wait();
        const ThreadKey own{"u" + std::to_string(w % 3), "own-" + std::to_string(w)};
        for (int round = 0; round < kRounds; ++round) {
          for (const ThreadKey& key : {own, shared[round % shared.size()]}) {
            auto state = agent::NewThreadState(key);
            state->Messages.Human("writer " + std::to_string(w) + " round " + std::to_string(round));
            if (!stores.Threads->Save(Context::Background(), key, state)) ++failures[w];
          }
        }
      });
    }
    start.Open();
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));

    // Each writer's own thread ends with its last round; a shared one with whichever
    // save committed last, and the live store (its cache) agrees with the file.
    std::vector<std::string> live;
    for (const auto& key : shared) live.push_back(stateText(*stores.Threads, key));
    auto reopened = openFile(path);
    for (size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(stateText(*reopened.Threads, shared[i]), live[i]);
    for (int w = 0; w < kWriters; ++w) {
      const ThreadKey own{"u" + std::to_string(w % 3), "own-" + std::to_string(w)};
      auto state = agent::NewThreadState(own);
      state->Messages.Human("writer " + std::to_string(w) + " round " + std::to_string(kRounds - 1));
      EXPECT_EQ(stateText(*reopened.Threads, own), core::Dump(agent::ToJSON(*state)));
    }
  }
}

// A count the test waits on.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Writes on the connection directly: which of a group fail, and what the table holds after.
TEST(GroupCommit, AWriteThatFailsInASharedCommitFailsAlone) {
  struct Case {
    const char* name;
    std::vector<bool> fails;  // per writer of the group
  } cases[] = {
      {"none", {false, false, false, false, false, false}},
      {"one in the middle", {false, false, true, false, false, false}},
      {"the first", {true, false, false, false, false, false}},
      {"all", {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto db = storage::SQLiteDB::Open((dir.Path() / "w.db").string());
    ASSERT_TRUE(db);
    {
      auto lock = (*db)->Lock();
      ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY)"));
    }
    // A first write holds the commit until the others have set out, so they queue
    // behind it and the next leader takes them as one group.
    Counter holding, setOut;
    std::thread blocker([&] {
      EXPECT_TRUE((*db)->Write([&](storage::SQLiteConn&) -> core::Result<> {
        holding.Add();
        setOut.WaitFor(static_cast<int>(c.fails.size()));
        return {};
      }));
    });
    holding.WaitFor(1);
    const size_t n = c.fails.size();
    std::vector<core::Result<>> outcomes(n);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < n; ++i) {
      writers.emplace_back([&, i] {
        setOut.Add();
        outcomes[i] = (*db)->Write([&](storage::SQLiteConn& conn) -> core::Result<> {
          auto q = conn.Cached("INSERT INTO t (k) VALUES (?1)");
          if (!q) return core::Fail(q.error());
          if (auto r = q->Bind(1, int64_t(i)).Run(); !r) return r;
          if (c.fails[i]) return core::Fail("refused");
          return {};
        });
      });
    }
    blocker.join();
    for (auto& t : writers) t.join();

    std::vector<int64_t> want, got;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(bool(outcomes[i]), !c.fails[i]) << "writer " << i;
      if (!outcomes[i]) {
        EXPECT_EQ(outcomes[i].error().Text(), "refused");
      }
      if (!c.fails[i]) want.push_back(int64_t(i));
    }
    auto& reader = (*db)->Reader();
    auto lock = reader.Lock();
    auto q = reader.Prepare("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(q);
    for (auto row = q->Step(); row && *row; row = q->Step()) got.push_back(q->Int(0));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
