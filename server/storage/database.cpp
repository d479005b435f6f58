/*
 * Turns a DATABASE_URL value into a Location and opens the stores it names. ParseDatabaseURL picks
 * the kind by prefix. OpenStores builds the in-memory stores directly and passes SQLite and
 * PostgreSQL locations to openSQLite and openPostgres. The SQLite path makes the file's directory,
 * opens one SQLiteDB, migrates it and shares that handle among all its stores. The PostgreSQL path
 * checks the connection through a pool, migrates, and shares the pool and one process token among
 * the stores and the peer link. Trace and run retention both come from traceRetention, with a
 * default for each kind when it is zero or less.
 */
#include "storage/database.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/postgres_changes.h"
#include "storage/postgres_link.h"
#include "storage/postgres_pool.h"
#include "storage/postgres_runs.h"
#include "storage/postgres_schema.h"
#include "storage/postgres_threads.h"
#include "storage/postgres_traces.h"
#include "storage/sqlite.h"
#include "storage/sqlite_changes.h"
#include "storage/sqlite_runs.h"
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
    // 3: the change log.
    "CREATE TABLE changes ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  kind TEXT NOT NULL,"
    "  data TEXT NOT NULL,"
    "  made_ms INTEGER NOT NULL"
    ")",
    // 4: runs, each row the record's stored JSON with the columns the queries pick by,
    // and their numbered events, which go when the run goes. The partial index orders the
    // ended runs, the only ones pruned.
    "CREATE TABLE runs ("
    "  run_id TEXT PRIMARY KEY,"
    "  agent_id TEXT NOT NULL,"
    "  user TEXT NOT NULL,"
    "  thread_id TEXT NOT NULL,"
    "  status TEXT NOT NULL,"
    "  created_ns INTEGER NOT NULL,"
    "  record TEXT NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE INDEX runs_by_agent ON runs (agent_id, created_ns);"
    "CREATE INDEX runs_by_thread ON runs (user, thread_id, status);"
    "CREATE INDEX runs_ended ON runs (created_ns, run_id) WHERE status IN ('done', 'error', 'cancelled');"
    "CREATE TABLE run_events ("
    "  run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,"
    "  seq INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  data TEXT NOT NULL,"
    "  PRIMARY KEY (run_id, seq)"
    ") WITHOUT ROWID",
};

// The version is read and the missing steps are applied inside one transaction while db.Lock() is
// held, with the version stamp written last. Step index v takes version v to v+1: a file at
// version 2 runs kSQLiteSteps[2] and [3] and is then stamped 4.
core::Result<> migrateSQLite(SQLiteDB& db, const std::string& path) {
  auto lock = db.Lock();
  return db.Transaction([&]() -> core::Result<> {
    auto q = db.Prepare("PRAGMA user_version");
    if (!q) return core::Fail(q.error());
    auto row = q->Step();
    if (!row) return core::Fail(row.error());
    // A query that yields no row counts as version 0, like a fresh file, which then runs every
    // step.
    const int64_t version = *row ? q->Int(0) : 0;
    // A file with a newer schema is refused, rather than read with a schema this build does not
    // know.
    if (version > kSchemaVersion)
      return core::Fail(core::Error(fmt::format("{} was written by a newer version of varnd (schema {}, this build knows {})",
                                                path, version, kSchemaVersion)));
    for (int64_t v = version; v < kSchemaVersion; ++v)
      if (auto r = db.Exec(kSQLiteSteps[v]); !r) return r;
    return db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  });
}

// A retention of zero or less means the fallback: orDefault(0, 100000) is 100000, and
// orDefault(500, 100000) is 500.
int64_t orDefault(int64_t retention, int64_t fallback) { return retention > 0 ? retention : fallback; }

core::Result<Stores> openSQLite(const Location& where, int64_t traceRetention) {
  Stores out;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(where.Path).parent_path();
  // A bare file name has an empty parent, so no directory is made; errors from create_directories
  // go to ec and are left aside, so only Open's result decides whether opening fails.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto opened = SQLiteDB::Open(where.Path);
  if (!opened) return core::Fail(core::Errorf("opening {}: {}", where.Path, opened.error()));
  std::shared_ptr<SQLiteDB> db = std::move(*opened);
  if (auto r = migrateSQLite(*db, where.Path); !r) return core::Fail(core::Errorf("preparing {}: {}", where.Path, r.error()));
  out.Threads = std::make_shared<SQLiteThreadStore>(db, kThreadCacheSize);
  out.Changes = std::make_shared<SQLiteChangeLog>(db);
  auto traces = std::make_shared<SQLiteTraceStore>(db, orDefault(traceRetention, kDatabaseTraceRetention));
  // Traces and runs are each opened before they are stored, so a read failure fails the whole call
  // and no partial Stores is returned.
  if (auto r = traces->Open(); !r) return core::Fail(core::Errorf("reading {}: {}", where.Path, r.error()));
  out.Traces = std::move(traces);
  auto runStore = std::make_shared<SQLiteRunStore>(db, orDefault(traceRetention, kDatabaseTraceRetention));
  if (auto r = runStore->Open(); !r) return core::Fail(core::Errorf("reading {}: {}", where.Path, r.error()));
  out.Runs = std::move(runStore);
  return out;
}

core::Result<Stores> openPostgres(const Location& where, int64_t traceRetention) {
  const std::string name = core::MaskURL(where.URL);
  auto pool = std::make_shared<PostgresPool>(where.URL, kPostgresPoolSize);
  // Starting up: a server that cannot be reached fails here, within libpq's connect
  // timeout, rather than at the first request.
  if (auto conn = pool->Acquire(core::Context::Background()); !conn) return core::Fail(conn.error());
  // Migration uses the same pool the stores will share.
  if (auto r = MigratePostgres(core::Context::Background(), *pool); !r)
    return core::Fail(core::Errorf("preparing {}: {}", name, r.error()));
  // One token marks this process's messages, whether the link or the log sends them.
  const std::string token = tracing::generateID();
  auto link = PostgresPeerLink::Open(pool, token);
  if (!link) return core::Fail(core::Errorf("opening {}: {}", name, link.error()));
  Stores out;
  out.Threads = std::make_shared<PostgresThreadStore>(pool, kThreadCacheSize);
  out.Traces = std::make_shared<PostgresTraceStore>(pool, orDefault(traceRetention, kDatabaseTraceRetention));
  out.Changes = std::make_shared<PostgresChangeLog>(pool, token);
  out.Peers = std::move(*link);
  out.Runs = std::make_shared<PostgresRunStore>(pool, orDefault(traceRetention, kDatabaseTraceRetention));
  return out;
}

}  // namespace

core::Result<Location> ParseDatabaseURL(std::string_view url) {
  Location where;
  // An empty value gives the default Location, which is memory.
  if (url.empty()) return where;
  if (url.starts_with("sqlite:")) {
    std::string_view path = url.substr(7);
    if (path.starts_with("//")) path.remove_prefix(2);  // "sqlite:///var/lib/x.db" as some write it
    if (path.empty()) return core::Fail("DATABASE_URL: sqlite: needs a file path (sqlite:data/varnd.db)");
    where.Type = Location::Kind::SQLite;
    where.Path = std::string(path);
    return where;
  }
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    where.Type = Location::Kind::Postgres;
    where.URL = std::string(url);
    return where;
  }
  // The rejected value is masked before it is quoted, so a password in a wrong URL is not echoed
  // back.
  return core::Fail(core::Errorf("DATABASE_URL: {} is not a database this server can use (sqlite:PATH, postgres://...)",
                                 core::Quote(core::MaskURL(url))));
}

std::string Describe(const Location& where) {
  switch (where.Type) {
    case Location::Kind::Memory: return "memory (nothing is kept across restarts)";
    case Location::Kind::SQLite: return "sqlite file " + where.Path;
    case Location::Kind::Postgres: return "postgresql " + core::MaskURL(where.URL);
  }
  // Reached only for a Kind value outside the three enumerators.
  return "?";
}

core::Result<Stores> OpenStores(const Location& where, int64_t traceRetention) {
  Stores out;
  if (where.Type == Location::Kind::Memory) {
    out.Threads = std::make_shared<agent::MemoryThreadStore>();
    out.Changes = std::make_shared<core::MemoryChangeLog>();
    // The in-memory trace store takes an int, so the retention is clamped first: 5000000000
    // becomes 2147483647, while the run store keeps the full int64.
    out.Traces = tracing::NewStore(static_cast<int>(std::min<int64_t>(
        traceRetention > 0 ? traceRetention : kMemoryTraceRetention, std::numeric_limits<int>::max())));
    out.Runs = std::make_shared<runs::MemoryStore>(traceRetention > 0 ? traceRetention : kMemoryTraceRetention);
    return out;
  }
  if (where.Type == Location::Kind::Postgres) return openPostgres(where, traceRetention);
  // Any location that is not Memory or Postgres is opened as SQLite.
  return openSQLite(where, traceRetention);
}

}  // namespace storage
