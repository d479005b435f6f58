/*
 * Keeps conversation thread states in an SQLite table behind a bounded most-recently-used cache.
 * LoadOrCreate answers from the cache when it can; otherwise it reads the row through the reading
 * connection and caches the result, unless a save settled in the meantime. Save writes the row
 * inside a shared write and then stores or drops the cache entry by the commit's outcome. cache_
 * and recent_ change together under cacheMu: each cached key has one node in recent_, and its map
 * entry holds that node's iterator.
 */
#include "storage/sqlite_threads.h"

#include <chrono>

#include "core/json.h"

namespace storage {

using agent::AgentStatePtr;
using agent::ThreadKey;

core::Result<AgentStatePtr> SQLiteThreadStore::LoadOrCreate(const core::Context&, const ThreadKey& key) {
  {
    std::lock_guard lock(cacheMu);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // A hit moves the key's node to the front, marking it most recently used; splice keeps the
      // iterator stored in cache_ valid.
      recent_.splice(recent_.begin(), recent_, it->second.second);
      return it->second.first;
    }
  }
  // The row is read and parsed without cacheMu held, so a slow read does not stall other lookups.
  auto state = read(key);
  if (!state) return state;
  std::lock_guard lock(cacheMu);
  // A save that settled while we read is newer than what we read.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.first;
  remember(key, *state);
  return state;
}

core::Result<AgentStatePtr> SQLiteThreadStore::read(const ThreadKey& key) {
  std::string stored;
  {
    SQLiteConn& reader = db_->Reader();
    auto lock = reader.Lock();
    auto q = reader.Cached("SELECT state FROM threads WHERE user = ?1 AND thread_id = ?2");
    if (!q) return core::Fail(q.error());
    q->Bind(1, key.User).Bind(2, key.ID);
    auto row = q->Step();
    if (!row) return core::Fail(row.error());
    // No row is not an error: a new state for the key is returned, and LoadOrCreate caches it like
    // a loaded one.
    if (!*row) return agent::NewThreadState(key);
    stored = q->Text(0);
  }
  auto json = core::ParseFirst(stored);
  if (!json) return core::Fail(core::Errorf("stored thread: {}", json.error()));
  auto state = agent::AgentStateFromJSON(*json);
  if (!state) return core::Fail(core::Errorf("stored thread: {}", state.error()));
  (*state)->ThreadID = key.ID;
  return state;
}

core::Result<> SQLiteThreadStore::Save(const core::Context&, const ThreadKey& key, const AgentStatePtr& state) {
  const std::string stored = core::Dump(agent::ToJSON(*state));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return db_->Write(
      [&](SQLiteConn& conn) -> core::Result<> {
        // ?4 fills both times on a first insert; on conflict only state and updated_ms change, so
        // created_ms keeps the first save's time.
        auto q = conn.Cached(
            "INSERT INTO threads (user, thread_id, state, created_ms, updated_ms) VALUES (?1, ?2, ?3, ?4, ?4) "
            "ON CONFLICT (user, thread_id) DO UPDATE SET state = excluded.state, updated_ms = excluded.updated_ms");
        if (!q) return core::Fail(q.error());
        return q->Bind(1, key.User).Bind(2, key.ID).Bind(3, stored).Bind(4, now).Run();
      },
      // Settled in commit order, so the cache ends as the file does when one key is
      // saved twice at once. A state that could not be stored is not kept either: the
      // next run reads what the file holds, so memory and file never disagree.
      [&](const core::Result<>& done) {
        std::lock_guard lock(cacheMu);
        if (done) remember(key, state);
        else forget(key);
      });
}

void SQLiteThreadStore::remember(const ThreadKey& key, AgentStatePtr state) {
  // A cache size of zero turns caching off, so every load reads the file.
  if (cacheSize_ == 0) return;
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second.first = std::move(state);
    recent_.splice(recent_.begin(), recent_, it->second.second);
    return;
  }
  recent_.push_front(key);
  cache_.emplace(key, std::pair{std::move(state), recent_.begin()});
  // At most one entry is over the limit here, and the back of recent_ is the least recently used;
  // with size 2, loading A, then B, then C evicts A.
  if (cache_.size() > cacheSize_) {
    cache_.erase(recent_.back());
    recent_.pop_back();
  }
}

void SQLiteThreadStore::forget(const ThreadKey& key) {
  if (auto it = cache_.find(key); it != cache_.end()) {
    recent_.erase(it->second.second);
    cache_.erase(it);
  }
}

}  // namespace storage
