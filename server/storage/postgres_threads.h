#pragma once
// Conversation threads in PostgreSQL, shared by every server process using the database.
// A row holds a thread's stored form (the same text the SQLite store keeps) and a
// version that each save bumps; a save replaces the row in one statement, so a row
// always holds a whole finished run.
//
// Runs on one thread take turns across processes: within a process through the
// in-process turn (local waiters never poll the database), then through a lease row in
// thread_leases that names the holding store and expires unless renewed. The holder
// renews its leases while its runs last and deletes them when they end; a holder that
// vanished loses its leases when they expire. A waiting store retries with a growing
// pause, for as long as its context lasts. No connection is kept for the length of a run.
//
// The threads that ran last stay in memory; a cached copy is used only while the row's
// version is the one it was read or saved at, which costs one small query once the
// turn is held.

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/thread.h"
#include "storage/postgres_pool.h"

namespace storage {

inline constexpr std::chrono::milliseconds kThreadLease{15000};

class PostgresThreadStore : public agent::ThreadStore {
 public:
  // lease: how long a thread stays held by a process that stopped renewing it; renewed
  // every third of it.
  PostgresThreadStore(std::shared_ptr<PostgresPool> pool, size_t cacheSize,
                      std::chrono::milliseconds lease = kThreadLease);
  ~PostgresThreadStore() override;

  core::Result<agent::AgentStatePtr> LoadOrCreate(const core::Context& ctx, const agent::ThreadKey& key) override;
  core::Result<> Save(const core::Context& ctx, const agent::ThreadKey& key, const agent::AgentStatePtr& state) override;
  core::Result<RunLock> Acquire(const core::Context& ctx, const agent::ThreadKey& key) override;

  // The leases this store holds, shared with the run locks (which may outlive it) and
  // renewed by a thread of their own.
  class Leases;

 private:
  struct Cached {
    agent::AgentStatePtr State;
    int64_t Version = 0;  // 0: no row yet
    std::list<agent::ThreadKey>::iterator Recent;
  };
  core::Result<std::pair<agent::AgentStatePtr, int64_t>> read(const core::Context& ctx, const agent::ThreadKey& key);
  void remember(const agent::ThreadKey& key, agent::AgentStatePtr state, int64_t version);  // callers hold cacheMu
  void forget(const agent::ThreadKey& key);                                                 // callers hold cacheMu

  std::shared_ptr<PostgresPool> pool_;
  const size_t cacheSize_;
  std::shared_ptr<Leases> leases_;
  std::mutex cacheMu;  // guards cache_ and recent_
  std::list<agent::ThreadKey> recent_;  // most recently used first
  std::map<agent::ThreadKey, Cached> cache_;
};

}  // namespace storage
