#pragma once
// Run records and their events in an SQLite file. A record is kept as its stored JSON
// beside the columns the queries pick by (agent, user, thread, status, creation time);
// events are rows of their own, numbered per run, and go when their run goes. Writes
// are committed (with the other writes of the moment) before they return; reads go
// through the reading connection. The newest `retention` ended runs are kept, pruned in
// batches so a put costs one upsert; runs going on or waiting are never pruned.
//
// One process owns the file, so a run it finds "running" when it opens was left by a
// process that stopped: Open ends such runs as errors.

#include <memory>

#include "runs/store.h"
#include "storage/sqlite.h"

namespace storage {

// The error a run left running by a stopped process ends with.
inline constexpr const char* kStoppedDuringRun = "the server stopped during the run";

class SQLiteRunStore : public runs::Store {
 public:
  SQLiteRunStore(std::shared_ptr<SQLiteDB> db, int64_t retention);
  // Ends the runs an earlier process left running and counts the ended ones; before
  // first use.
  core::Result<> Open();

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
  // All inside a write, on the writing connection.
  core::Result<> endStale(SQLiteConn& conn);
  core::Result<> countEnded(SQLiteConn& conn);
  core::Result<bool> endedNow(SQLiteConn& conn, const std::string& runID);
  core::Result<> prune(SQLiteConn& conn);

  std::shared_ptr<SQLiteDB> db_;
  const int64_t retention_;
  int64_t ended_ = 0;  // ended runs in the file; touched by one write at a time
};

}  // namespace storage
