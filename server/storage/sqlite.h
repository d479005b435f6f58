#pragma once
// A thin owner of SQLite connections and their prepared statements. A connection is
// used by one caller at a time: Lock() before Prepare/Cached/Exec and the statements'
// steps. SQLiteDB is the connection that writes, and beside it holds one that only reads
// (WAL lets it read the last commit while a write goes on), so reads never queue behind
// writes; writes made together share one transaction (Write). Errors come back as
// values with SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.h"
#include "storage/checkpointer.h"
#include "storage/group_commit.h"

namespace storage {

class SQLiteStatement {
 public:
  // Owns stmt and finalizes it; or, given inUse, borrows a connection's cached statement
  // and gives it back reset (bindings cleared) when it goes.
  SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt, bool* inUse = nullptr) : db_(db), stmt_(stmt), inUse_(inUse) {}
  SQLiteStatement(SQLiteStatement&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), inUse_(std::exchange(o.inUse_, nullptr)) {}
  SQLiteStatement(const SQLiteStatement&) = delete;
  ~SQLiteStatement();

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
  bool* inUse_;
};

class SQLiteConn {
 public:
  SQLiteConn(const SQLiteConn&) = delete;
  virtual ~SQLiteConn();

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  core::Result<> Exec(const std::string& sql);
  // A statement of its own, finalized when it goes.
  core::Result<SQLiteStatement> Prepare(std::string_view sql);
  // The statement for sql kept prepared on the connection for its life (prepared the
  // first time), for the SQL run on every request: preparing is most of a small
  // statement's cost. A statement already handed out and not yet back is prepared afresh.
  core::Result<SQLiteStatement> Cached(std::string_view sql);
  // Rows changed by the last statement.
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // Runs f inside BEGIN IMMEDIATE … COMMIT; rolls back when f fails.
  template <class F>
  core::Result<> Transaction(F&& f) {
    if (auto r = step("BEGIN IMMEDIATE"); !r) return r;
    if (auto r = f(); !r) {
      (void)step("ROLLBACK");
      return r;
    }
    if (auto r = step("COMMIT"); !r) {
      (void)step("ROLLBACK");
      return r;
    }
    return {};
  }

 protected:
  friend class SQLiteDB;
  explicit SQLiteConn(sqlite3* db) : db_(db) {}

 private:
  struct Kept {
    sqlite3_stmt* Stmt = nullptr;
    bool InUse = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  core::Result<> step(std::string_view sql);  // one cached statement without rows

  sqlite3* db_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_;  // guarded by mu_
};

class SQLiteDB : public SQLiteConn {
 public:
  // Opens (creating) the file with WAL, synchronous=NORMAL and a busy wait, a second
  // connection to it for reads, and the checkpoints' thread.
  static core::Result<std::unique_ptr<SQLiteDB>> Open(const std::string& path);

  // The connection for reads; Lock() it like this one. It sees every committed write.
  SQLiteConn& Reader() { return *reader_; }

  // Commits work in a transaction, shared with the writes made at the same time (see
  // GroupCommit): for the writes of every request. Takes the lock itself.
  core::Result<> Write(const GroupCommit::Work& work, const GroupCommit::Settled& settled = nullptr) {
    return group_.Write(work, settled);
  }

 private:
  explicit SQLiteDB(sqlite3* db) : SQLiteConn(db), group_(*this) {}
  std::unique_ptr<SQLiteConn> reader_;
  std::unique_ptr<Checkpointer> checkpointer_;
  GroupCommit group_;
};

}  // namespace storage
