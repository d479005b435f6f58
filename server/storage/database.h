#pragma once
// Where the server keeps its state, as the DATABASE_URL setting names it: empty for
// memory only (nothing survives the process), "sqlite:PATH" for an embedded SQLite file
// (relative paths from the working directory), "postgres://..." or "postgresql://..."
// for a PostgreSQL database that several server processes may share (the URL as libpq
// reads it). Opening a store creates or migrates its schema; a database written by a
// newer version of the server is refused.

#include <memory>
#include <string>
#include <string_view>

#include "agent/thread.h"
#include "core/change_log.h"
#include "core/error.h"
#include "core/peer_link.h"
#include "runs/store.h"
#include "tracing/trace.h"

namespace storage {

struct Location {
  enum class Kind { Memory, SQLite, Postgres };
  Kind Type = Kind::Memory;
  std::string Path;  // SQLite: the file
  std::string URL;   // Postgres: the connection URL, password and all
};

// The location a DATABASE_URL value names; an error saying what is wrong with it.
core::Result<Location> ParseDatabaseURL(std::string_view url);

// The location for the start-up log ("memory", "sqlite file data/varnd.db"), never with
// a password.
std::string Describe(const Location& where);

// What is kept where the location says.
struct Stores {
  std::shared_ptr<agent::ThreadStore> Threads;
  std::shared_ptr<tracing::Store> Traces;
  std::shared_ptr<core::ChangeLog> Changes;
  runs::StorePtr Runs;  // runs and their events, kept as traces are (same retention)
  std::shared_ptr<core::PeerLink> Peers;  // null unless other processes may share the state
};

inline constexpr size_t kThreadCacheSize = 1024;  // threads kept in memory by a durable store
// Traces kept when TRACE_RETENTION does not say: in memory, and in a database.
inline constexpr int64_t kMemoryTraceRetention = 1000;
inline constexpr int64_t kDatabaseTraceRetention = 100000;

// traceRetention: the newest traces kept; 0 for the location's default.
core::Result<Stores> OpenStores(const Location& where, int64_t traceRetention = 0);

// The schema version this build writes.
inline constexpr int kSchemaVersion = 4;

}  // namespace storage
