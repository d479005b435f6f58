#pragma once
// Run records and their events in PostgreSQL, as in the SQLite store: a record is kept
// as its stored JSON beside the columns the queries pick by, events are rows of their
// own and go when their run goes. Several processes share the rows: taking up a paused
// run locks its row, so of several processes claiming it one wins. The newest
// `retention` ended runs are kept: every so many ended runs a process prunes what is
// beyond (one process at a time). A run found "running" is left alone, as another
// process may be running it.

#include <atomic>
#include <memory>

#include "runs/store.h"
#include "storage/postgres_pool.h"

namespace storage {

class PostgresRunStore : public runs::Store {
 public:
  PostgresRunStore(std::shared_ptr<PostgresPool> pool, int64_t retention);

  core::Result<> Put(const core::Context& ctx, const runs::Record& r) override;
  core::Result<std::optional<runs::Record>> Get(const core::Context& ctx, const std::string& runID) override;
  core::Result<std::vector<runs::Record>> List(const core::Context& ctx, const runs::ListQuery& q) override;
  core::Result<> AppendEvents(const core::Context& ctx, const std::string& runID,
                              const std::vector<runs::Event>& events) override;
  core::Result<std::vector<runs::Event>> Events(const core::Context& ctx, const std::string& runID,
                                                int64_t after) override;
  core::Result<std::optional<runs::Record>> Claim(const core::Context& ctx, const std::string& runID) override;
  core::Result<std::optional<std::string>> PausedOn(const core::Context& ctx, const std::string& user,
                                                    const std::string& threadID) override;

 private:
  core::Result<> prune(const core::Context& ctx);

  std::shared_ptr<PostgresPool> pool_;
  const int64_t retention_;
  std::atomic<int64_t> endedSincePrune_{0};
};

}  // namespace storage
