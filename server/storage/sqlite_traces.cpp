#include "storage/sqlite_traces.h"

#include "storage/stored_forms.h"

namespace storage {

core::Result<> SQLiteTraceStore::Open() {
  auto lock = db_->Lock();
  auto q = db_->Prepare("SELECT COUNT(*) FROM traces");
  if (!q) return core::Fail(q.error());
  auto row = q->Step();
  if (!row) return core::Fail(row.error());
  rows_ = *row ? q->Int(0) : 0;
  return {};
}

core::Result<> SQLiteTraceStore::keep(tracing::TracePtr trace) {
  const std::string text = core::Dump(tracing::ToJSON(*trace));
  // The insert joins the thread saves and other traces of the moment in one commit; it
  // is in the file before the run's reply goes out, as a crash must not lose it.
  return db_->Write([&](SQLiteConn& conn) -> core::Result<> {
    // The same id again takes the newest place, as in memory: REPLACE deletes the old
    // row and the insert draws a new seq. The count cannot tell a replacement from a new
    // row; counting one too many now and then only brings a prune forward.
    auto ins = conn.Cached("INSERT OR REPLACE INTO traces (trace_id, user, trace) VALUES (?1, ?2, ?3)");
    if (!ins) return core::Fail(ins.error());
    if (auto r = ins->Bind(1, trace->TraceID).Bind(2, trace->User).Bind(3, text).Run(); !r) return r;
    // A commit that fails after this leaves the count high too: the prune deletes by
    // position, not by count.
    const int64_t rows = rows_ + 1;
    // Pruning in batches of 1 % keeps a put at one insert most of the time.
    if (rows > retention_ + std::max<int64_t>(1, retention_ / 100)) {
      if (auto r = prune(conn); !r) return r;
      rows_ = std::min(rows, retention_);
    } else {
      rows_ = rows;
    }
    return {};
  });
}

core::Result<> SQLiteTraceStore::prune(SQLiteConn& conn) {
  auto q = conn.Cached("DELETE FROM traces WHERE seq <= (SELECT seq FROM traces ORDER BY seq DESC LIMIT 1 OFFSET ?1)");
  if (!q) return core::Fail(q.error());
  return q->Bind(1, retention_).Run();
}

core::Result<std::optional<core::OrderedJSON>> SQLiteTraceStore::Find(const std::string& id,
                                                                      const tracing::TraceReader& reader) const {
  std::string text;
  {
    SQLiteConn& conn = db_->Reader();
    auto lock = conn.Lock();
    auto q = conn.Cached("SELECT trace FROM traces WHERE trace_id = ?1 AND (?2 OR user = ?3)");
    if (!q) return core::Fail(q.error());
    q->Bind(1, id).Bind(2, int64_t{reader.All}).Bind(3, reader.User);
    auto row = q->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return std::optional<core::OrderedJSON>();
    text = q->Text(0);
  }
  auto j = ParseStoredTrace(text);
  if (!j) return core::Fail(j.error());
  return std::optional<core::OrderedJSON>(std::move(*j));
}

core::Result<core::OrderedJSON> SQLiteTraceStore::Recent(int limit, const tracing::TraceReader& reader) const {
  std::vector<std::string> texts;
  {
    SQLiteConn& conn = db_->Reader();
    auto lock = conn.Lock();
    auto q = conn.Cached("SELECT trace FROM traces WHERE (?1 OR user = ?2) ORDER BY seq DESC LIMIT ?3");
    if (!q) return core::Fail(q.error());
    q->Bind(1, int64_t{reader.All}).Bind(2, reader.User).Bind(3, int64_t{std::max(limit, 0)});
    while (true) {
      auto row = q->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) break;
      texts.push_back(q->Text(0));
    }
  }
  return StoredTraceList(texts);
}

}  // namespace storage
