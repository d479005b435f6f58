#include "agent/thread.h"

namespace agent {

AgentStatePtr NewThreadState(const ThreadKey& key) {
  auto state = std::make_shared<AgentState>();
  state->ThreadID = key.ID;
  return state;
}

// A thread's token slot and how many runs hold or wait for it (guarded by turnsMu).
struct ThreadStore::Turn {
  core::Channel<char> token{1};
  int users = 0;
};

// The in-process turn: the token taken out of the thread's one-slot channel on release.
struct ThreadStore::LocalTurn : RunLock::Held {
  LocalTurn(ThreadStore* store, ThreadKey key, std::shared_ptr<Turn> turn)
      : store(store), key(std::move(key)), turn(std::move(turn)) {}
  ~LocalTurn() override {
    (void)turn->token.TryReceive();
    store->leave(key, turn);
  }
  ThreadStore* store;
  ThreadKey key;
  std::shared_ptr<Turn> turn;
};

core::Result<ThreadStore::RunLock> ThreadStore::Acquire(const core::Context& ctx, const ThreadKey& key) {
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(turnsMu);
    auto& slot = turns[key];
    if (!slot) slot = std::make_shared<Turn>();
    turn = slot;
    ++turn->users;
  }
  // The single slot is the token: whoever put it there holds the thread.
  if (auto r = turn->token.Send(ctx, 0); !r) {
    leave(key, turn);
    return core::Fail(r.error());
  }
  return RunLock(std::make_unique<LocalTurn>(this, key, std::move(turn)));
}

void ThreadStore::leave(const ThreadKey& key, const std::shared_ptr<Turn>& turn) {
  std::lock_guard lock(turnsMu);
  if (--turn->users == 0) turns.erase(key);
}

size_t ThreadStore::ThreadsInUse() const {
  std::lock_guard lock(turnsMu);
  return turns.size();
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
