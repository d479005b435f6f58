#pragma once
// Conversation threads in an SQLite file: one row per (user, thread id) holding the
// thread's stored form, replaced in one transaction when a run ends, so a row always
// holds a whole finished run and never part of one. The threads that ran last stay in
// memory (a bounded cache); the rest are read when a run needs them. Saves made at the
// same time share one commit.

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "agent/thread.h"
#include "storage/sqlite.h"

namespace storage {

class SQLiteThreadStore : public agent::ThreadStore {
 public:
  SQLiteThreadStore(std::shared_ptr<SQLiteDB> db, size_t cacheSize) : db_(std::move(db)), cacheSize_(cacheSize) {}

  core::Result<agent::AgentStatePtr> LoadOrCreate(const core::Context& ctx, const agent::ThreadKey& key) override;
  core::Result<> Save(const core::Context& ctx, const agent::ThreadKey& key, const agent::AgentStatePtr& state) override;

 private:
  core::Result<agent::AgentStatePtr> read(const agent::ThreadKey& key);
  void remember(const agent::ThreadKey& key, agent::AgentStatePtr state);  // callers hold cacheMu
  void forget(const agent::ThreadKey& key);                               // callers hold cacheMu

  std::shared_ptr<SQLiteDB> db_;
  const size_t cacheSize_;
  std::mutex cacheMu;  // guards cache_ and recent_
  std::list<agent::ThreadKey> recent_;  // most recently used first
  std::map<agent::ThreadKey, std::pair<agent::AgentStatePtr, std::list<agent::ThreadKey>::iterator>> cache_;
};

}  // namespace storage
