#include "storage/sqlite.h"

#include <fmt/format.h>

namespace storage {
namespace {

core::Error sqliteError(sqlite3* db, std::string_view what) {
  return core::Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

SQLiteStatement& SQLiteStatement::Bind(int i, std::string_view text) {
  sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

SQLiteStatement& SQLiteStatement::Bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

core::Result<bool> SQLiteStatement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(sqliteError(db_, "step"));
}

core::Result<> SQLiteStatement::Run() {
  while (true) {
    auto more = Step();
    if (!more) return core::Fail(more.error());
    if (!*more) return {};
  }
}

std::string SQLiteStatement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

int64_t SQLiteStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

core::Result<std::unique_ptr<SQLiteDB>> SQLiteDB::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  std::unique_ptr<SQLiteDB> db(new SQLiteDB(raw));
  if (rc != SQLITE_OK) return core::Fail(sqliteError(raw, "open " + path));
  sqlite3_busy_timeout(raw, 5000);
  // WAL: readers never wait for the writer, and a commit is one append to the log. With
  // synchronous=NORMAL a committed transaction survives the process dying (not the
  // machine losing power), which is the promise made for threads.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
    if (auto r = db->Exec(pragma); !r) return core::Fail(r.error());
  return db;
}

core::Result<> SQLiteDB::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return core::Fail(core::Error(fmt::format("sqlite: {}", text)));
  }
  return {};
}

core::Result<SQLiteStatement> SQLiteDB::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return core::Fail(sqliteError(db_, "prepare"));
  return SQLiteStatement(db_, stmt);
}

}  // namespace storage
