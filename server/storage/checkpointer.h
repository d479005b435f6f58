#pragma once
// Copies the write-ahead log back into the database file on a thread of its own. SQLite
// would otherwise do it inside whichever commit pushes the log past its limit, with two
// fsyncs, while that writer holds the connection and every other write waits behind it.
// Here the writer's commit only tells how long the log is; past the limit this thread
// runs a passive checkpoint on a connection of its own, beside readers and writers. Only
// a log that grows past a larger bound is copied by the writer, so it stays bounded.

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace storage {

class Checkpointer {
 public:
  // Watches writer's commits; checkpoints through a connection of its own to path.
  static core::Result<std::unique_ptr<Checkpointer>> Start(sqlite3* writer, const std::string& path);
  // Stops the thread after a last checkpoint.
  ~Checkpointer();

 private:
  Checkpointer(sqlite3* writer, sqlite3* own);
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  void loop();

  static constexpr int kPages = 1000;  // SQLite's own limit for its automatic checkpoint
  static constexpr int kRestartPages = 8 * kPages;  // 32 MB of log
  sqlite3* writer_;
  sqlite3* own_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;       // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace storage
