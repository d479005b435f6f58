/*
 * Keeps the shared change log in PostgreSQL. Append inserts the row inside a pool transaction,
 * after taking the append advisory lock, and queues a notification carrying this process's token
 * and the new sequence number. Since reads every row after a given number in order and parses the
 * stored data afterwards.
 */
#include "storage/postgres_changes.h"

#include <chrono>

#include "storage/postgres_link.h"
#include "storage/stored_forms.h"

namespace storage {
namespace {

// Any constant will do, as long as nothing else in the database takes the same one.
constexpr const char* kAppendLock = "7315200002";

}  // namespace

core::Result<int64_t> PostgresChangeLog::Append(const core::Context& ctx, const std::string& kind, const core::JSON& data) {
  const std::string text = core::Dump(data);
  // Wall-clock milliseconds since the epoch, sent as text and cast to bigint by the query.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto seq = pool_->Transaction(ctx, [&](PostgresPool::Lease& db) -> core::Result<int64_t> {
    // Taken before the insert so that BIGSERIAL values are handed out in commit order. COMMIT or
    // ROLLBACK releases it.
    if (auto r = db.Query("SELECT pg_advisory_xact_lock($1::bigint)", {kAppendLock}); !r) return core::Fail(r.error());
    auto r = db.Query("INSERT INTO changes (kind, data, made_ms) VALUES ($1, $2, $3::bigint) RETURNING seq",
                      {kind, text, now});
    if (!r) return core::Fail(r.error());
    const int64_t seq = r->Int(0, 0);
    // Queued inside the transaction, so it is sent only if the commit succeeds. With token "p1"
    // and seq 42 the payload is "p1 42".
    auto note = db.Query("SELECT pg_notify($1, $2)",
                         {kPeerChangesChannel, PeerMessage(token_, std::to_string(seq))});
    if (!note) return core::Fail(note.error());
    return seq;
  });
  if (!seq) return core::Fail(core::Errorf("recording a change: {}", seq.error()));
  return seq;
}

core::Result<std::vector<core::Change>> PostgresChangeLog::Since(const core::Context& ctx, int64_t after) {
  std::vector<core::Change> out;
  std::vector<std::string> texts;
  {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query("SELECT seq, kind, data FROM changes WHERE seq > $1::bigint ORDER BY seq",
                         {std::to_string(after)});
    if (!r) return core::Fail(core::Errorf("reading changes: {}", r.error()));
    for (int i = 0; i < r->Rows(); ++i) {
      // Data stays empty here. FillStoredChanges fills it from texts, matched by index.
      out.push_back(core::Change{r->Int(i, 0), r->Text(i, 1), {}});
      texts.push_back(r->Text(i, 2));
    }
  }
  if (auto filled = FillStoredChanges(out, texts); !filled) return core::Fail(filled.error());
  return out;
}

}  // namespace storage
