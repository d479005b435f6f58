#pragma once
// The process-wide store of conversation threads.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/types.h"
#include "core/channel.h"
#include "core/context.h"

namespace agent {

class ThreadStore {
 public:
  // The stored state, or a new empty one stored under the id.
  AgentStatePtr LoadOrCreate(const std::string& threadID);
  void Save(const std::string& threadID, AgentStatePtr state);

  // Holds the thread for one run: runs on one thread id take turns, so two runs never
  // interleave their messages. Waits until the thread is free or ctx ends.
  class RunLock;
  core::Result<RunLock> Acquire(const core::Context& ctx, const std::string& threadID);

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
  std::map<std::string, AgentStatePtr> threads;
  std::map<std::string, std::shared_ptr<core::Channel<char>>> turns;  // one token slot per thread id
};

ThreadStore& ProcessThreadStore();

}  // namespace agent
