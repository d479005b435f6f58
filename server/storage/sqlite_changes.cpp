/*
 * Keeps the change log in an SQLite file, using the writing connection. Append inserts one row in
 * its own transaction and returns the seq from RETURNING. Since reads every row past a seq, in
 * order, and then has FillStoredChanges parse the data texts into the changes.
 */
#include "storage/sqlite_changes.h"

#include <chrono>

#include "storage/stored_forms.h"

namespace storage {

core::Result<int64_t> SQLiteChangeLog::Append(const core::Context&, const std::string& kind, const core::JSON& data) {
  const std::string text = core::Dump(data);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t seq = 0;
  // Transaction expects its caller to hold the connection's lock, which is taken here for the
  // whole transaction.
  auto lock = db_->Lock();
  auto done = db_->Transaction([&]() -> core::Result<> {
    auto q = db_->Prepare("INSERT INTO changes (kind, data, made_ms) VALUES (?1, ?2, ?3) RETURNING seq");
    if (!q) return core::Fail(q.error());
    q->Bind(1, kind).Bind(2, text).Bind(3, now);
    auto row = q->Step();
    if (!row) return core::Fail(row.error());
    // The seq comes from the RETURNING row. Run then steps the insert to completion before COMMIT.
    seq = q->Int(0);
    return q->Run();
  });
  if (!done) return core::Fail(core::Errorf("recording a change: {}", done.error()));
  return seq;
}

core::Result<std::vector<core::Change>> SQLiteChangeLog::Since(const core::Context&, int64_t after) {
  std::vector<core::Change> out;
  std::vector<std::string> texts;
  {
    auto lock = db_->Lock();
    auto q = db_->Prepare("SELECT seq, kind, data FROM changes WHERE seq > ?1 ORDER BY seq");
    if (!q) return core::Fail(q.error());
    q->Bind(1, after);
    while (true) {
      auto row = q->Step();
      if (!row) return core::Fail(core::Errorf("reading changes: {}", row.error()));
      if (!*row) break;
      out.push_back(core::Change{q->Int(0), q->Text(1), {}});
      texts.push_back(q->Text(2));
    }
  }
  // Parsing happens after the lock is released, so it does not hold up other users of the
  // connection.
  if (auto filled = FillStoredChanges(out, texts); !filled) return core::Fail(filled.error());
  return out;
}

}  // namespace storage
