/*
 * Maps each (agent id, user) pair to its backend under a reader-writer lock: Get takes it shared,
 * while Set, Remove and Forget take it exclusively. Remove and Forget move the backend out of the
 * map before erasing its entry. Release in Remove and destruction in Forget then happen only after
 * the lock is let go.
 */
#include "backend/store.h"

#include <mutex>

namespace backend {

backend::BackendPtr BackendStore::Get(const std::string& agentID, const std::string& user) const {
  std::shared_lock lock(mu);
  auto it = backends.find(backendKey(agentID, user));
  return it == backends.end() ? nullptr : it->second;
}

void BackendStore::Set(const std::string& agentID, const std::string& user, backend::BackendPtr b) {
  std::unique_lock lock(mu);
  backends.insert_or_assign(backendKey(agentID, user), std::move(b));
}

void BackendStore::Remove(const std::string& agentID, const std::string& user) {
  backend::BackendPtr dropped;
  {
    std::unique_lock lock(mu);
    auto it = backends.find(backendKey(agentID, user));
    // An absent pair returns before anything is released.
    if (it == backends.end()) return;
    dropped = std::move(it->second);
    backends.erase(it);
  }
  // Only this removal took it out, so it is released exactly once.
  if (dropped) dropped->Release();
}

void BackendStore::Forget(const std::string& agentID, const std::string& user) {
  backend::BackendPtr dropped;  // destroyed after the lock is let go
  std::unique_lock lock(mu);
  if (auto it = backends.find(backendKey(agentID, user)); it != backends.end()) {
    dropped = std::move(it->second);
    backends.erase(it);
  }
}

std::unique_ptr<BackendStore> NewBackendStore() { return std::make_unique<BackendStore>(); }

}  // namespace backend
