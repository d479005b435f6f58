#pragma once
// Concurrent writes to one SQLite connection joined into one transaction. The first
// writer to find no commit under way leads: it takes every write queued so far, runs
// them in one transaction and wakes their writers, each with its own result; writes
// that come meanwhile wait for the next leader. So N runs ending together cost one
// BEGIN … COMMIT instead of N, and a write is still committed before Write returns.
// In a group each write has its own savepoint: one that fails is undone alone and only
// its writer hears of it; a failed COMMIT fails every write of the group.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace storage {

class SQLiteConn;

class GroupCommit {
 public:
  // Runs inside the transaction on the connection (locked); nothing of it stays when it fails.
  using Work = std::function<core::Result<>(SQLiteConn&)>;
  // Told the write's outcome once the transaction has ended, before the next group
  // starts: writes of one group settle in the order they came.
  using Settled = std::function<void(const core::Result<>&)>;

  explicit GroupCommit(SQLiteConn& conn) : conn_(conn) {}

  // Returns once the write is committed (or has failed).
  core::Result<> Write(const Work& work, const Settled& settled = nullptr);

 private:
  struct Pending {
    const Work* DoWrite;
    const Settled* OnSettled;
    core::Result<> Outcome;
    bool Done = false;
  };
  void commit(const std::vector<Pending*>& group);  // the leader, holding no lock of ours
  core::Result<> runAlone(Pending& p);
  core::Result<> runInSavepoint(Pending& p);

  SQLiteConn& conn_;
  std::mutex mu_;
  std::condition_variable settled_;  // a group has been committed
  std::vector<Pending*> queue_;      // guarded by mu_
  bool committing_ = false;          // guarded by mu_: a leader is at work
};

}  // namespace storage
