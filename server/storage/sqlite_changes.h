#pragma once
// The change log in an SQLite file: one row per change, numbered in the order they were
// appended (the file has one writer at a time, so that is also the order they were made).

#include <memory>

#include "core/change_log.h"
#include "storage/sqlite.h"

namespace storage {

class SQLiteChangeLog : public core::ChangeLog {
 public:
  explicit SQLiteChangeLog(std::shared_ptr<SQLiteDB> db) : db_(std::move(db)) {}

  core::Result<int64_t> Append(const core::Context& ctx, const std::string& kind, const core::JSON& data) override;
  core::Result<std::vector<core::Change>> Since(const core::Context& ctx, int64_t after) override;

 private:
  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace storage
