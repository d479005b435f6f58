#include "storage/checkpointer.h"

#include <fmt/format.h>

#include "core/log.h"

namespace storage {

core::Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(sqlite3* writer, const std::string& path) {
  sqlite3* own = nullptr;
  if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    auto err = core::Error(fmt::format("sqlite: open {} for checkpoints: {}", path, own ? sqlite3_errmsg(own) : "out of memory"));
    sqlite3_close_v2(own);
    return core::Fail(err);
  }
  sqlite3_busy_timeout(own, 5000);
  // A connection learns that the file is in WAL mode on its first read; until then a
  // checkpoint through it does nothing.
  if (sqlite3_exec(own, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto err = core::Error(fmt::format("sqlite: {} for checkpoints: {}", path, sqlite3_errmsg(own)));
    sqlite3_close_v2(own);
    return core::Fail(err);
  }
  return std::unique_ptr<Checkpointer>(new Checkpointer(writer, own));
}

Checkpointer::Checkpointer(sqlite3* writer, sqlite3* own) : writer_(writer), own_(own) {
  thread_ = std::thread([this] { loop(); });
  // Replaces SQLite's automatic checkpoint, which is itself a hook of this kind.
  sqlite3_wal_hook(writer_, &Checkpointer::onCommit, this);
}

Checkpointer::~Checkpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close_v2(own_);
}

// Runs inside the writer's commit: mostly a note and a wake-up. The log starts over
// only when a write finds it all copied, which under steady writes the thread's
// checkpoints, running beside them, never achieve; so past a bound the writer copies
// the rest itself, as SQLite would have done every time, and the next write restarts it.
int Checkpointer::onCommit(void* self, sqlite3* db, const char* name, int pages) {
  if (pages < kPages) return SQLITE_OK;
  if (pages >= kRestartPages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  auto* c = static_cast<Checkpointer*>(self);
  {
    std::lock_guard lock(c->mu_);
    c->due_ = true;
  }
  c->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stopping_; });
    const bool last = stopping_;
    due_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs and never waits for anyone. Busy means
    // another checkpoint (the writer's) is under way, which does the same work.
    if (int rc = sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        rc != SQLITE_OK && rc != SQLITE_BUSY)
      core::Warnf("sqlite checkpoint: {}", sqlite3_errmsg(own_));
    if (last) return;
    lock.lock();
  }
}

}  // namespace storage
