#pragma once
// Finished traces in PostgreSQL, as in the SQLite store: each row the trace's JSON form
// as the traces endpoint writes it, with its user for the readers that may only see
// their own. A put is one statement (the same id again takes a new, newest position).
// The newest `retention` are kept: every so many puts a process prunes what is beyond.

#include <atomic>
#include <memory>

#include "storage/postgres_pool.h"
#include "tracing/trace.h"

namespace storage {

class PostgresTraceStore : public tracing::Store {
 public:
  PostgresTraceStore(std::shared_ptr<PostgresPool> pool, int64_t retention)
      : pool_(std::move(pool)), retention_(retention) {}

  core::Result<std::optional<core::OrderedJSON>> Find(const std::string& id, const tracing::TraceReader& reader) const override;
  core::Result<core::OrderedJSON> Recent(int limit, const tracing::TraceReader& reader) const override;

 protected:
  core::Result<> keep(tracing::TracePtr trace) override;

 private:
  core::Result<> prune(PostgresPool::Lease& conn);

  std::shared_ptr<PostgresPool> pool_;
  const int64_t retention_;
  std::atomic<int64_t> sincePrune_{0};
};

}  // namespace storage
