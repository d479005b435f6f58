#include "agent/thread.h"

#include <mutex>

namespace agent {

AgentStatePtr ThreadStore::LoadOrCreate(const ThreadKey& key) {
  std::unique_lock lock(mu);
  auto& slot = threads[key];
  if (!slot) {
    slot = std::make_shared<AgentState>();
    slot->ThreadID = key.ID;
  }
  return slot;
}

void ThreadStore::Save(const ThreadKey& key, AgentStatePtr state) {
  std::unique_lock lock(mu);
  threads[key] = std::move(state);
}

core::Result<ThreadStore::RunLock> ThreadStore::Acquire(const core::Context& ctx, const ThreadKey& key) {
  std::shared_ptr<core::Channel<char>> turn;
  {
    std::unique_lock lock(mu);
    auto& slot = turns[key];
    if (!slot) slot = std::make_shared<core::Channel<char>>(1);
    turn = slot;
  }
  // The single slot is the token: whoever put it there holds the thread.
  if (auto r = turn->Send(ctx, 0); !r) return core::Fail(r.error());
  return RunLock(std::move(turn));
}

ThreadStore& ProcessThreadStore() {
  static ThreadStore* store = new ThreadStore();  // lives as long as the process
  return *store;
}

}  // namespace agent
