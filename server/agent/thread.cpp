#include "agent/thread.h"

namespace agent {

AgentStatePtr NewThreadState(const ThreadKey& key) {
  auto state = std::make_shared<AgentState>();
  state->ThreadID = key.ID;
  return state;
}

namespace {

// The in-process turn: the token taken out of the thread's one-slot channel on release.
struct LocalTurn : ThreadStore::RunLock::Held {
  explicit LocalTurn(std::shared_ptr<core::Channel<char>> turn) : turn(std::move(turn)) {}
  ~LocalTurn() override { (void)turn->TryReceive(); }
  std::shared_ptr<core::Channel<char>> turn;
};

}  // namespace

core::Result<ThreadStore::RunLock> ThreadStore::Acquire(const core::Context& ctx, const ThreadKey& key) {
  std::shared_ptr<core::Channel<char>> turn;
  {
    std::lock_guard lock(turnsMu);
    auto& slot = turns[key];
    if (!slot) slot = std::make_shared<core::Channel<char>>(1);
    turn = slot;
  }
  // The single slot is the token: whoever put it there holds the thread.
  if (auto r = turn->Send(ctx, 0); !r) return core::Fail(r.error());
  return RunLock(std::make_unique<LocalTurn>(std::move(turn)));
}

core::Result<AgentStatePtr> MemoryThreadStore::LoadOrCreate(const core::Context&, const ThreadKey& key) {
  std::unique_lock lock(mu);
  auto& slot = threads[key];
  if (!slot) slot = NewThreadState(key);
  return slot;
}

core::Result<> MemoryThreadStore::Save(const core::Context&, const ThreadKey& key, const AgentStatePtr& state) {
  std::unique_lock lock(mu);
  threads[key] = state;
  return {};
}

std::shared_ptr<ThreadStore> ProcessThreadStore() {
  static auto* store = new std::shared_ptr<ThreadStore>(std::make_shared<MemoryThreadStore>());  // lives as long as the process
  return *store;
}

}  // namespace agent
