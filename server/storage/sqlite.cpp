#include "storage/sqlite.h"

#include <fmt/format.h>

namespace storage {
namespace {

core::Error sqliteError(sqlite3* db, std::string_view what) {
  return core::Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// The connection on the file, with a busy wait; closed again when opening fails.
core::Result<sqlite3*> openFile(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    auto err = sqliteError(raw, "open " + path);
    sqlite3_close_v2(raw);
    return core::Fail(err);
  }
  sqlite3_busy_timeout(raw, 5000);
  return raw;
}

}  // namespace

SQLiteStatement::~SQLiteStatement() {
  if (!stmt_) return;
  if (!inUse_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *inUse_ = false;
}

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

SQLiteConn::~SQLiteConn() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.Stmt);
  sqlite3_close_v2(db_);
}

core::Result<> SQLiteConn::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return core::Fail(core::Error(fmt::format("sqlite: {}", text)));
  }
  return {};
}

core::Result<SQLiteStatement> SQLiteConn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return core::Fail(sqliteError(db_, "prepare"));
  return SQLiteStatement(db_, stmt);
}

core::Result<SQLiteStatement> SQLiteConn::Cached(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // PERSISTENT: SQLite takes the statement for long-lived and keeps it out of the
    // lookaside memory meant for short ones.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK)
      return core::Fail(sqliteError(db_, "prepare"));
    it = kept_.emplace(std::string(sql), Kept{stmt, false}).first;
  } else if (it->second.InUse) {
    return Prepare(sql);
  }
  it->second.InUse = true;
  return SQLiteStatement(db_, it->second.Stmt, &it->second.InUse);
}

core::Result<> SQLiteConn::step(std::string_view sql) {
  auto q = Cached(sql);
  if (!q) return core::Fail(q.error());
  return q->Run();
}

core::Result<std::unique_ptr<SQLiteDB>> SQLiteDB::Open(const std::string& path) {
  auto raw = openFile(path);
  if (!raw) return core::Fail(raw.error());
  std::unique_ptr<SQLiteDB> db(new SQLiteDB(*raw));
  // WAL: readers never wait for the writer, and a commit is one append to the log. With
  // synchronous=NORMAL a committed transaction survives the process dying (not the
  // machine losing power), which is the promise made for threads.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
    if (auto r = db->Exec(pragma); !r) return core::Fail(r.error());
  auto checkpointer = Checkpointer::Start(*raw, path);
  if (!checkpointer) return core::Fail(checkpointer.error());
  db->checkpointer_ = std::move(*checkpointer);
  // The reader comes after, so it finds the file in WAL mode already.
  auto reader = openFile(path);
  if (!reader) return core::Fail(reader.error());
  db->reader_.reset(new SQLiteConn(*reader));
  if (auto r = db->reader_->Exec("PRAGMA query_only=ON"); !r) return core::Fail(r.error());
  return db;
}

}  // namespace storage
