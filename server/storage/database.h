#pragma once
// Where the server keeps its state, as the DATABASE_URL setting names it: empty for
// memory only (nothing survives the process), "sqlite:PATH" for an embedded SQLite file
// (relative paths from the working directory). Opening a store creates or migrates its
// schema; a database written by a newer version of the server is refused.

#include <memory>
#include <string>
#include <string_view>

#include "agent/thread.h"
#include "core/error.h"

namespace storage {

struct Location {
  enum class Kind { Memory, SQLite };
  Kind Type = Kind::Memory;
  std::string Path;  // SQLite: the file
};

// The location a DATABASE_URL value names; an error saying what is wrong with it.
core::Result<Location> ParseDatabaseURL(std::string_view url);

// The location for the start-up log ("memory", "sqlite file data/varnd.db").
std::string Describe(const Location& where);

// What is kept where the location says.
struct Stores {
  std::shared_ptr<agent::ThreadStore> Threads;
};

inline constexpr size_t kThreadCacheSize = 1024;  // threads kept in memory by a durable store

core::Result<Stores> OpenStores(const Location& where);

// The schema version this build writes.
inline constexpr int kSchemaVersion = 1;

}  // namespace storage
