#pragma once
// A thin owner of one SQLite connection and its prepared statements. The connection is
// used by one caller at a time: Lock() before Prepare/Exec and the statements' steps.
// Errors come back as values with SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace storage {

class SQLiteStatement {
 public:
  SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SQLiteStatement(SQLiteStatement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  SQLiteStatement(const SQLiteStatement&) = delete;
  ~SQLiteStatement() { sqlite3_finalize(stmt_); }

  // Parameters by position, from 1.
  SQLiteStatement& Bind(int i, std::string_view text);
  SQLiteStatement& Bind(int i, int64_t v);
  // One step: true while it yields a row, false when done.
  core::Result<bool> Step();
  // Steps to the end.
  core::Result<> Run();
  std::string Text(int column) const;
  int64_t Int(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SQLiteDB {
 public:
  // Opens (creating) the file with WAL, synchronous=NORMAL and a busy wait.
  static core::Result<std::unique_ptr<SQLiteDB>> Open(const std::string& path);
  ~SQLiteDB() { sqlite3_close_v2(db_); }

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  core::Result<> Exec(const std::string& sql);
  core::Result<SQLiteStatement> Prepare(std::string_view sql);
  // Rows changed by the last statement.
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // Runs f inside BEGIN IMMEDIATE … COMMIT; rolls back when f fails.
  template <class F>
  core::Result<> Transaction(F&& f) {
    if (auto r = Exec("BEGIN IMMEDIATE"); !r) return r;
    if (auto r = f(); !r) {
      (void)Exec("ROLLBACK");
      return r;
    }
    if (auto r = Exec("COMMIT"); !r) {
      (void)Exec("ROLLBACK");
      return r;
    }
    return {};
  }

 private:
  explicit SQLiteDB(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace storage
