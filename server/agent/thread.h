#pragma once
// The process-wide store of conversation threads. A thread id names a conversation within
// one user's space: threads are keyed by (user, thread id), so one user never reads or
// continues another's, while the same user may continue a thread across agents.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/types.h"
#include "core/channel.h"
#include "core/context.h"

namespace agent {

struct ThreadKey {
  std::string User;
  std::string ID;
  auto operator<=>(const ThreadKey&) const = default;
};

class ThreadStore {
 public:
  // The stored state, or a new empty one stored under the key.
  AgentStatePtr LoadOrCreate(const ThreadKey& key);
  void Save(const ThreadKey& key, AgentStatePtr state);

  // Holds the thread for one run: runs on one thread id take turns, so two runs never
  // interleave their messages. Waits until the thread is free or ctx ends.
  class RunLock;
  core::Result<RunLock> Acquire(const core::Context& ctx, const ThreadKey& key);

  class RunLock {
   public:
    RunLock(RunLock&&) = default;
    RunLock& operator=(RunLock&&) = default;
    ~RunLock() {
      if (turn_) (void)turn_->TryReceive();
    }

   private:
    friend class ThreadStore;
    explicit RunLock(std::shared_ptr<core::Channel<char>> turn) : turn_(std::move(turn)) {}
    std::shared_ptr<core::Channel<char>> turn_;
  };

 private:
  std::shared_mutex mu;
  std::map<ThreadKey, AgentStatePtr> threads;
  std::map<ThreadKey, std::shared_ptr<core::Channel<char>>> turns;  // one token slot per thread
};

ThreadStore& ProcessThreadStore();

}  // namespace agent
