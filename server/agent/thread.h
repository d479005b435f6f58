#pragma once
// The store of conversation threads. A thread id names a conversation within one user's
// space: threads are keyed by (user, thread id), so one user never reads or continues
// another's, while the same user may continue a thread across agents.
//
// In the memory store the state a run works on is the very record held in the store; a
// durable store (see server/storage) reads a thread when a run needs it and commits what
// the run leaves at its end, whole.
// Either way runs on one thread take turns (Acquire), so a thread's state is only ever
// changed by the one run that holds its turn.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/types.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"

namespace agent {

struct ThreadKey {
  std::string User;
  std::string ID;
  auto operator<=>(const ThreadKey&) const = default;
};

class ThreadStore {
 public:
  virtual ~ThreadStore() = default;

  // The stored state, or a new empty one (ThreadID set) when there is none.
  virtual core::Result<AgentStatePtr> LoadOrCreate(const core::Context& ctx, const ThreadKey& key) = 0;
  // Stores the state under the key, replacing what was there: all of it or, on failure,
  // nothing.
  virtual core::Result<> Save(const core::Context& ctx, const ThreadKey& key, const AgentStatePtr& state) = 0;

  // Holds the thread for one run: runs on one thread take turns, so two runs never
  // interleave their messages. Waits until the thread is free or ctx ends.
  class RunLock;
  virtual core::Result<RunLock> Acquire(const core::Context& ctx, const ThreadKey& key);

  class RunLock {
   public:
    // What a held turn owns; its destructor gives the turn back. A store that also holds
    // the thread elsewhere (another process, a database) wraps the in-process turn in one
    // of its own.
    struct Held {
      virtual ~Held() = default;
    };
    explicit RunLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
    RunLock(RunLock&&) = default;
    RunLock& operator=(RunLock&&) = default;

   private:
    std::unique_ptr<Held> held_;
  };

  // How many threads a run holds or waits for now, in this process.
  size_t ThreadsInUse() const;

 private:
  struct Turn;
  struct LocalTurn;
  // Drops the thread's entry once no run holds or waits for it.
  void leave(const ThreadKey& key, const std::shared_ptr<Turn>& turn);

  mutable std::mutex turnsMu;
  // One token slot per thread in use: an entry lives while runs hold or wait for the
  // thread, so the map stays as small as the work under way.
  std::map<ThreadKey, std::shared_ptr<Turn>> turns;
};

// Threads in memory, kept for the life of the process.
class MemoryThreadStore : public ThreadStore {
 public:
  core::Result<AgentStatePtr> LoadOrCreate(const core::Context& ctx, const ThreadKey& key) override;
  core::Result<> Save(const core::Context& ctx, const ThreadKey& key, const AgentStatePtr& state) override;

 private:
  std::shared_mutex mu;
  std::map<ThreadKey, AgentStatePtr> threads;
};

// The process-wide memory store, for agents made without a store of their own.
std::shared_ptr<ThreadStore> ProcessThreadStore();

// A new empty thread.
AgentStatePtr NewThreadState(const ThreadKey& key);

}  // namespace agent
