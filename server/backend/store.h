#pragma once
// The execution backend of each (agent id, user) pair, kept apart from the agents built
// around it so that a workspace outlives them.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "backend/backend.h"

namespace backend {

// Safe for use from any thread.
class BackendStore {
 public:
  // The stored backend, or null.
  backend::BackendPtr Get(const std::string& agentID, const std::string& user) const;
  // Stores b, replacing any previous backend without stopping it.
  void Set(const std::string& agentID, const std::string& user, backend::BackendPtr b);
  // Drops the pair's backend and releases what it runs outside the process (a Docker
  // backend ends its launch and removes its container), returning once that is done. The
  // backend is taken out under the store's lock and released outside it: a removal takes
  // seconds, and no lookup should wait for it. From the moment it is taken out, lookups
  // find nothing and a Set stores a new backend that the release leaves alone. The release
  // runs to its end even when the requesting client has gone. Nothing happens when no
  // backend is stored.
  void Remove(const std::string& agentID, const std::string& user);
  // Drops the pair's backend without releasing anything: what it runs outside the process
  // now belongs to another server process, which switched or deleted the instance.
  void Forget(const std::string& agentID, const std::string& user);

 private:
  // Keyed by the (agent id, user) pair itself rather than a joined text, since either part
  // may contain the separator.
  using backendKey = std::pair<std::string, std::string>;
  mutable std::shared_mutex mu;
  std::map<backendKey, backend::BackendPtr> backends;
};

std::unique_ptr<BackendStore> NewBackendStore();

}  // namespace backend
