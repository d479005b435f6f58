#pragma once
// Finished traces in an SQLite file, each row the trace's JSON form as the traces
// endpoint writes it (read back, it is written again byte for byte), with its user for
// the readers that may only see their own. The newest `retention` are kept: rows beyond
// are pruned in batches, so a put costs one insert. A put is committed (with the other
// writes of the moment) before it returns; reads go through the reading connection.

#include <memory>

#include "storage/sqlite.h"
#include "tracing/trace.h"

namespace storage {

class SQLiteTraceStore : public tracing::Store {
 public:
  SQLiteTraceStore(std::shared_ptr<SQLiteDB> db, int64_t retention) : db_(std::move(db)), retention_(retention) {}
  // Counts the stored rows; before first use.
  core::Result<> Open();

  core::Result<std::optional<core::OrderedJSON>> Find(const std::string& id, const tracing::TraceReader& reader) const override;
  core::Result<core::OrderedJSON> Recent(int limit, const tracing::TraceReader& reader) const override;

 protected:
  core::Result<> keep(tracing::TracePtr trace) override;

 private:
  core::Result<> prune(SQLiteConn& conn);  // inside a write

  std::shared_ptr<SQLiteDB> db_;
  const int64_t retention_;
  int64_t rows_ = 0;  // touched by one write at a time
};

}  // namespace storage
