#include "storage/database.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/sqlite.h"
#include "storage/sqlite_threads.h"
#include "storage/sqlite_traces.h"

namespace storage {
namespace {

// Each step takes the schema from the version before it to its own; a new database runs
// them all. Steps are never edited once released: a change is a new step.
constexpr const char* kSQLiteSteps[kSchemaVersion] = {
    // 1: conversation threads, by user and thread id.
    "CREATE TABLE threads ("
    "  user TEXT NOT NULL,"
    "  thread_id TEXT NOT NULL,"
    "  state TEXT NOT NULL,"
    "  created_ms INTEGER NOT NULL,"
    "  updated_ms INTEGER NOT NULL,"
    "  PRIMARY KEY (user, thread_id)"
    ") WITHOUT ROWID",
    // 2: finished traces, newest last; their JSON form as the traces endpoint writes it.
    "CREATE TABLE traces ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  trace_id TEXT NOT NULL UNIQUE,"
    "  user TEXT NOT NULL,"
    "  trace TEXT NOT NULL"
    ");"
    "CREATE INDEX traces_by_user ON traces (user, seq)",
};

core::Result<> migrateSQLite(SQLiteDB& db, const std::string& path) {
  auto lock = db.Lock();
  return db.Transaction([&]() -> core::Result<> {
    auto q = db.Prepare("PRAGMA user_version");
    if (!q) return core::Fail(q.error());
    auto row = q->Step();
    if (!row) return core::Fail(row.error());
    const int64_t version = *row ? q->Int(0) : 0;
    if (version > kSchemaVersion)
      return core::Fail(core::Error(fmt::format("{} was written by a newer version of varnd (schema {}, this build knows {})",
                                                path, version, kSchemaVersion)));
    for (int64_t v = version; v < kSchemaVersion; ++v)
      if (auto r = db.Exec(kSQLiteSteps[v]); !r) return r;
    return db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  });
}

}  // namespace

core::Result<Location> ParseDatabaseURL(std::string_view url) {
  Location where;
  if (url.empty()) return where;
  if (url.starts_with("sqlite:")) {
    std::string_view path = url.substr(7);
    if (path.starts_with("//")) path.remove_prefix(2);  // "sqlite:///var/lib/x.db" as some write it
    if (path.empty()) return core::Fail("DATABASE_URL: sqlite: needs a file path (sqlite:data/varnd.db)");
    where.Type = Location::Kind::SQLite;
    where.Path = std::string(path);
    return where;
  }
  return core::Fail(core::Errorf("DATABASE_URL: {} is not a database this server can use (sqlite:PATH)",
                                 core::Quote(core::MaskURL(url))));
}

std::string Describe(const Location& where) {
  switch (where.Type) {
    case Location::Kind::Memory: return "memory (nothing is kept across restarts)";
    case Location::Kind::SQLite: return "sqlite file " + where.Path;
  }
  return "?";
}

core::Result<Stores> OpenStores(const Location& where, int64_t traceRetention) {
  Stores out;
  if (where.Type == Location::Kind::Memory) {
    out.Threads = std::make_shared<agent::MemoryThreadStore>();
    out.Changes = std::make_shared<core::MemoryChangeLog>();
    out.Traces = tracing::NewStore(static_cast<int>(std::min<int64_t>(
        traceRetention > 0 ? traceRetention : kMemoryTraceRetention, std::numeric_limits<int>::max())));
    return out;
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(where.Path).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto opened = SQLiteDB::Open(where.Path);
  if (!opened) return core::Fail(core::Errorf("opening {}: {}", where.Path, opened.error()));
  std::shared_ptr<SQLiteDB> db = std::move(*opened);
  if (auto r = migrateSQLite(*db, where.Path); !r) return core::Fail(core::Errorf("preparing {}: {}", where.Path, r.error()));
  out.Threads = std::make_shared<SQLiteThreadStore>(db, kThreadCacheSize);
  auto traces = std::make_shared<SQLiteTraceStore>(db, traceRetention > 0 ? traceRetention : kDatabaseTraceRetention);
  if (auto r = traces->Open(); !r) return core::Fail(core::Errorf("reading {}: {}", where.Path, r.error()));
  out.Traces = std::move(traces);
  return out;
}

}  // namespace storage
