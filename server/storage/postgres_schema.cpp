#include "storage/postgres_schema.h"

#include <fmt/format.h>

#include "core/text.h"
#include "storage/database.h"

namespace storage {
namespace {

// Each step takes the schema from the version before it to its own; a new database runs
// them all. Steps are never edited once released: a change is a new step. The numbers
// are those of the SQLite schema, which holds the same things.
constexpr const char* kPostgresSteps[kSchemaVersion] = {
    // 1: conversation threads, by user and thread id, with a version bumped by each save
    // (a process's cached copy is good while the version is the same), and the leases by
    // which processes take turns on a thread.
    "CREATE TABLE threads ("
    "  user_name TEXT NOT NULL,"
    "  thread_id TEXT NOT NULL,"
    "  state TEXT NOT NULL,"
    "  version BIGINT NOT NULL,"
    "  created_ms BIGINT NOT NULL,"
    "  updated_ms BIGINT NOT NULL,"
    "  PRIMARY KEY (user_name, thread_id)"
    ");"
    "CREATE TABLE thread_leases ("
    "  user_name TEXT NOT NULL,"
    "  thread_id TEXT NOT NULL,"
    "  holder TEXT NOT NULL,"
    "  expires_at TIMESTAMPTZ NOT NULL,"
    "  PRIMARY KEY (user_name, thread_id)"
    ");"
    "CREATE INDEX thread_leases_by_holder ON thread_leases (holder)",
    // 2: finished traces, newest last; their JSON form as the traces endpoint writes it.
    "CREATE TABLE traces ("
    "  seq BIGSERIAL PRIMARY KEY,"
    "  trace_id TEXT NOT NULL UNIQUE,"
    "  user_name TEXT NOT NULL,"
    "  trace TEXT NOT NULL"
    ");"
    "CREATE INDEX traces_by_user ON traces (user_name, seq)",
    // 3: the change log.
    "CREATE TABLE changes ("
    "  seq BIGSERIAL PRIMARY KEY,"
    "  kind TEXT NOT NULL,"
    "  data TEXT NOT NULL,"
    "  made_ms BIGINT NOT NULL"
    ")",
    // 4: runs, each row the record's stored JSON with the columns the queries pick by,
    // and their numbered events, which go when the run goes. The partial index orders the
    // ended runs, the only ones pruned.
    "CREATE TABLE runs ("
    "  run_id TEXT PRIMARY KEY,"
    "  agent_id TEXT NOT NULL,"
    "  user_name TEXT NOT NULL,"
    "  thread_id TEXT NOT NULL,"
    "  status TEXT NOT NULL,"
    "  created_ns BIGINT NOT NULL,"
    "  record TEXT NOT NULL"
    ");"
    "CREATE INDEX runs_by_agent ON runs (agent_id, created_ns);"
    "CREATE INDEX runs_by_thread ON runs (user_name, thread_id, status);"
    "CREATE INDEX runs_ended ON runs (created_ns, run_id) WHERE status IN ('done', 'error', 'cancelled');"
    "CREATE TABLE run_events ("
    "  run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,"
    "  seq BIGINT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  data TEXT NOT NULL,"
    "  PRIMARY KEY (run_id, seq)"
    ")",
};

// Any constant will do, as long as nothing else in the database takes the same one.
constexpr const char* kMigrationLock = "7315200001";

}  // namespace

core::Result<> MigratePostgres(const core::Context& ctx, PostgresPool& pool) {
  return pool.Transaction(ctx, [&](PostgresPool::Lease& db) -> core::Result<> {
    if (auto r = db.Query("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock}); !r) return core::Fail(r.error());
    if (auto r = db.Query("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r)
      return core::Fail(r.error());
    auto got = db.Query("SELECT max(version) FROM schema_version");
    if (!got) return core::Fail(got.error());
    const int64_t version = got->Null(0, 0) ? 0 : got->Int(0, 0);
    if (version > kSchemaVersion)
      return core::Fail(core::Error(fmt::format(
          "database {} was written by a newer version of varnd (schema {}, this build knows {})",
          core::Quote(core::MaskURL(pool.URL())), version, kSchemaVersion)));
    if (version == kSchemaVersion) return {};
    for (int64_t v = version; v < kSchemaVersion; ++v)
      if (auto r = db.Exec(kPostgresSteps[v]); !r) return core::Fail(core::Errorf("schema step {}: {}", v + 1, r.error()));
    if (auto r = db.Query("DELETE FROM schema_version"); !r) return core::Fail(r.error());
    if (auto r = db.Query("INSERT INTO schema_version (version) VALUES ($1::integer)", {std::to_string(kSchemaVersion)}); !r)
      return core::Fail(r.error());
    return {};
  });
}

}  // namespace storage
