#pragma once
// The change log in PostgreSQL, shared by every process using the database. Appends are
// serialised by an advisory lock held to the end of their transaction, so sequence
// numbers are committed in their order: a reader that has seen change n never later
// finds a new change below n. Each append also notifies the other processes (on the
// channel the peer link listens to), delivered when it commits.

#include <memory>
#include <string>

#include "core/change_log.h"
#include "storage/postgres_pool.h"

namespace storage {

class PostgresChangeLog : public core::ChangeLog {
 public:
  // token: this process's mark on its messages (PostgresPeerLink's), so it ignores the
  // notification of its own appends.
  PostgresChangeLog(std::shared_ptr<PostgresPool> pool, std::string token)
      : pool_(std::move(pool)), token_(std::move(token)) {}

  core::Result<int64_t> Append(const core::Context& ctx, const std::string& kind, const core::JSON& data) override;
  core::Result<std::vector<core::Change>> Since(const core::Context& ctx, int64_t after) override;

 private:
  std::shared_ptr<PostgresPool> pool_;
  const std::string token_;
};

}  // namespace storage
