/*
 * Keeps run records in SQLite. Each runs row holds the record's stored JSON, with status, user,
 * thread and created_ns copied out for queries, and run_events holds each run's numbered events.
 * Every write goes through db_->Write, and reads use the reader connection under its lock. Open
 * ends the runs left running and sets ended_ to the count of ended runs. Put keeps that count up
 * to date to decide when to prune ended runs beyond retention.
 */
#include "storage/sqlite_runs.h"

#include <algorithm>

#include "core/log.h"
#include "storage/stored_forms.h"

namespace storage {
namespace {

// Pruning in batches of 1 % keeps a put at one upsert most of the time.
int64_t pruneBatch(int64_t retention) { return std::max<int64_t>(1, retention / 100); }

// The record of a run a request has taken up again: going on, nothing waiting.
runs::Record claimed(runs::Record r) {
  // The stored record shows the run going on with no pending items, so a later claim finds nothing
  // waiting.
  r.Status = runs::kRunning;
  r.Pending.clear();
  return r;
}

// The texts of the first column of the rows q yields.
core::Result<std::vector<std::string>> readTexts(SQLiteStatement& q) {
  std::vector<std::string> texts;
  while (true) {
    auto row = q.Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return texts;
    texts.push_back(q.Text(0));
  }
}

}  // namespace

// A retention of 0 or less becomes 1, so pruning always keeps at least one ended run.
SQLiteRunStore::SQLiteRunStore(std::shared_ptr<SQLiteDB> db, int64_t retention)
    : db_(std::move(db)), retention_(std::max<int64_t>(retention, 1)) {}

// Both steps share one transaction, and endStale runs first so the runs it ends are included in
// the count.
core::Result<> SQLiteRunStore::Open() {
  return db_->Write([&](SQLiteConn& conn) -> core::Result<> {
    if (auto r = endStale(conn); !r) return r;
    return countEnded(conn);
  });
}

// The rows are collected before any update, so the select statement is finished and gone before
// the updates run. Prepare is used because this runs once.
core::Result<> SQLiteRunStore::endStale(SQLiteConn& conn) {
  std::vector<std::pair<std::string, std::string>> stale;  // run id, record
  {
    auto q = conn.Prepare("SELECT run_id, record FROM runs WHERE status = 'running'");
    if (!q) return core::Fail(q.error());
    while (true) {
      auto row = q->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) break;
      stale.emplace_back(q->Text(0), q->Text(1));
    }
  }
  for (const auto& [id, text] : stale) {
    auto rec = ParseStoredRun(text);
    // If the record cannot be parsed, its stored text is written back unchanged.
    std::string ended = text;
    if (rec) {
      rec->Status = runs::kError;
      rec->Error = kStoppedDuringRun;
      rec->FinishedAt = runs::Now();
      ended = core::Dump(runs::ToStoredJSON(*rec));
    } else {
      // Its record cannot be read back either way; the status at least stops it
      // counting as a run going on.
      core::Warnf("run {}: {}", id, rec.error().Text());
    }
    // The previous iteration's statement has been destroyed, so Cached hands back the same
    // prepared statement each time.
    auto up = conn.Cached("UPDATE runs SET status = 'error', record = ?2 WHERE run_id = ?1");
    if (!up) return core::Fail(up.error());
    if (auto r = up->Bind(1, id).Bind(2, ended).Run(); !r) return r;
  }
  if (!stale.empty()) core::Logf("{} run(s) left running by an earlier process ended as errors", stale.size());
  return {};
}

// COUNT(*) yields one row; the row check still guards a step that returns none.
core::Result<> SQLiteRunStore::countEnded(SQLiteConn& conn) {
  auto q = conn.Prepare("SELECT COUNT(*) FROM runs WHERE status IN ('done', 'error', 'cancelled')");
  if (!q) return core::Fail(q.error());
  auto row = q->Step();
  if (!row) return core::Fail(row.error());
  ended_ = *row ? q->Int(0) : 0;
  return {};
}

// A missing run reads as not ended; the SQL comparison comes back as 0 or 1.
core::Result<bool> SQLiteRunStore::endedNow(SQLiteConn& conn, const std::string& runID) {
  auto q = conn.Cached("SELECT status IN ('done', 'error', 'cancelled') FROM runs WHERE run_id = ?1");
  if (!q) return core::Fail(q.error());
  auto row = q->Bind(1, runID).Step();
  if (!row) return core::Fail(row.error());
  return *row && q->Int(0) != 0;
}

// was records whether the stored version had already ended, so replacing an ended record is not
// counted twice.
core::Result<> SQLiteRunStore::Put(const core::Context&, const runs::Record& r) {
  const std::string text = core::Dump(runs::ToStoredJSON(r));
  auto done = db_->Write([&](SQLiteConn& conn) -> core::Result<> {
    auto was = endedNow(conn, r.RunID);
    if (!was) return core::Fail(was.error());
    auto up = conn.Cached(
        "INSERT INTO runs (run_id, agent_id, user, thread_id, status, created_ns, record) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (run_id) DO UPDATE SET "
        "agent_id = excluded.agent_id, user = excluded.user, thread_id = excluded.thread_id, "
        "status = excluded.status, created_ns = excluded.created_ns, record = excluded.record");
    if (!up) return core::Fail(up.error());
    up->Bind(1, r.RunID).Bind(2, r.AgentID).Bind(3, r.User).Bind(4, r.ThreadID).Bind(5, r.Status);
    if (auto ran = up->Bind(6, r.CreatedNs).Bind(7, text).Run(); !ran) return ran;
    // A commit that fails after this leaves the count off: the prune deletes by
    // position, not by count, so that only moves a prune.
    int64_t ended = ended_ + (r.Ended() ? 1 : 0) - (*was ? 1 : 0);
    // Worked example: retention 1000 gives a batch of 10. With ended_ at 1010, a put that ends a
    // run makes 1011, which is over 1010, so a prune runs and the count becomes 1000. Re-putting
    // an already ended record adds one and subtracts one.
    if (ended > retention_ + pruneBatch(retention_)) {
      if (auto pruned = prune(conn); !pruned) return pruned;
      // After a prune, at most retention ended runs remain.
      ended = std::min(ended, retention_);
    }
    ended_ = ended;
    return {};
  });
  if (!done) return core::Fail(core::Errorf("recording run {}: {}", r.RunID, done.error()));
  return {};
}

// The row comparison orders ended runs by created_ns, with run_id breaking ties. OFFSET picks the
// (retention+1)-th newest, and that run and every older ended run go. Running and interrupted runs
// are never touched. If there are too few ended runs, the subquery is empty and nothing is
// deleted.
core::Result<> SQLiteRunStore::prune(SQLiteConn& conn) {
  // Their events go with them (ON DELETE CASCADE).
  auto q = conn.Cached(
      "DELETE FROM runs WHERE status IN ('done', 'error', 'cancelled') AND (created_ns, run_id) <= "
      "(SELECT created_ns, run_id FROM runs WHERE status IN ('done', 'error', 'cancelled') "
      "ORDER BY created_ns DESC, run_id DESC LIMIT 1 OFFSET ?1)");
  if (!q) return core::Fail(q.error());
  return q->Bind(1, retention_).Run();
}

// The lock is scoped to the query, so parsing happens without holding the reader.
core::Result<std::optional<runs::Record>> SQLiteRunStore::Get(const core::Context&, const std::string& runID) {
  std::vector<std::string> texts;
  {
    SQLiteConn& conn = db_->Reader();
    auto lock = conn.Lock();
    auto q = conn.Cached("SELECT record FROM runs WHERE run_id = ?1");
    if (!q) return core::Fail(q.error());
    auto got = readTexts(q->Bind(1, runID));
    if (!got) return core::Fail(core::Errorf("reading run {}: {}", runID, got.error()));
    texts = std::move(*got);
  }
  if (texts.empty()) return std::optional<runs::Record>();
  auto rec = ParseStoredRun(texts[0]);
  if (!rec) return core::Fail(rec.error());
  return std::optional<runs::Record>(std::move(*rec));
}

core::Result<std::vector<runs::Record>> SQLiteRunStore::List(const core::Context&, const runs::ListQuery& q) {
  std::vector<std::string> texts;
  {
    SQLiteConn& conn = db_->Reader();
    auto lock = conn.Lock();
    auto sel = conn.Cached(
        "SELECT record FROM runs WHERE agent_id = ?1 AND (?2 = '' OR user = ?2) AND (?3 = '' OR thread_id = ?3) "
        "ORDER BY created_ns DESC, run_id DESC LIMIT ?4");
    if (!sel) return core::Fail(sel.error());
    // An empty user or thread matches every row through the ?2 = '' test, and a negative limit
    // becomes 0.
    sel->Bind(1, q.AgentID).Bind(2, q.User).Bind(3, q.ThreadID).Bind(4, int64_t{std::max(q.Limit, 0)});
    auto got = readTexts(*sel);
    if (!got) return core::Fail(core::Errorf("listing runs: {}", got.error()));
    texts = std::move(*got);
  }
  return ParseStoredRuns(texts);
}

core::Result<> SQLiteRunStore::AppendEvents(const core::Context&, const std::string& runID,
                                            const std::vector<runs::Event>& events) {
  // An empty batch skips the write altogether.
  if (events.empty()) return {};
  auto done = db_->Write([&](SQLiteConn& conn) -> core::Result<> {
    auto known = conn.Cached("SELECT 1 FROM runs WHERE run_id = ?1");
    if (!known) return core::Fail(known.error());
    auto row = known->Bind(1, runID).Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return {};  // dropped meanwhile: nobody can ask for its events
    for (const auto& e : events) {
      // An event already there (a write tried again) stays as it was.
      auto ins = conn.Cached("INSERT INTO run_events (run_id, seq, name, data) VALUES (?1, ?2, ?3, ?4) "
                             "ON CONFLICT (run_id, seq) DO NOTHING");
      if (!ins) return core::Fail(ins.error());
      if (auto r = ins->Bind(1, runID).Bind(2, e.Seq).Bind(3, e.Name).Bind(4, e.Data).Run(); !r) return r;
    }
    return {};
  });
  if (!done) return core::Fail(core::Errorf("recording the events of run {}: {}", runID, done.error()));
  return {};
}

// An unknown run, or none past after, yields an empty list.
core::Result<std::vector<runs::Event>> SQLiteRunStore::Events(const core::Context&, const std::string& runID,
                                                              int64_t after) {
  std::vector<runs::Event> out;
  SQLiteConn& conn = db_->Reader();
  auto lock = conn.Lock();
  auto q = conn.Cached("SELECT seq, name, data FROM run_events WHERE run_id = ?1 AND seq > ?2 ORDER BY seq");
  if (!q) return core::Fail(q.error());
  q->Bind(1, runID).Bind(2, after);
  while (true) {
    auto row = q->Step();
    if (!row) return core::Fail(core::Errorf("reading the events of run {}: {}", runID, row.error()));
    if (!*row) return out;
    out.push_back(runs::Event{q->Int(0), q->Text(1), q->Text(2)});
  }
}

core::Result<std::optional<runs::Record>> SQLiteRunStore::Claim(const core::Context&, const std::string& runID) {
  std::optional<runs::Record> before;
  // Writes take turns on the one writing connection, so the read and the conditional
  // update below are one step: of several claims, one finds the run waiting.
  auto done = db_->Write([&](SQLiteConn& conn) -> core::Result<> {
    // Cleared so that, if this work runs more than once, before holds a record only when the last
    // run found and updated one.
    before.reset();
    auto sel = conn.Cached("SELECT record FROM runs WHERE run_id = ?1 AND status = 'interrupted'");
    if (!sel) return core::Fail(sel.error());
    auto texts = readTexts(sel->Bind(1, runID));
    if (!texts) return core::Fail(texts.error());
    if (texts->empty()) return {};
    auto rec = ParseStoredRun((*texts)[0]);
    if (!rec) return core::Fail(rec.error());
    auto up = conn.Cached("UPDATE runs SET status = 'running', record = ?2 WHERE run_id = ?1 AND status = 'interrupted'");
    if (!up) return core::Fail(up.error());
    // The stored record is switched to running with nothing pending, while before keeps the record
    // as found, Pending included, for the caller.
    if (auto r = up->Bind(1, runID).Bind(2, core::Dump(runs::ToStoredJSON(claimed(*rec)))).Run(); !r) return r;
    before = std::move(*rec);
    return {};
  });
  if (!done) return core::Fail(core::Errorf("taking up run {}: {}", runID, done.error()));
  // Empty means no run with this id was waiting to be taken up.
  return before;
}

core::Result<std::optional<std::string>> SQLiteRunStore::PausedOn(const core::Context&, const std::string& user,
                                                                  const std::string& threadID) {
  SQLiteConn& conn = db_->Reader();
  auto lock = conn.Lock();
  // Only the newest interrupted run on the thread, by created_ns, is returned.
  auto q = conn.Cached(
      "SELECT run_id FROM runs WHERE user = ?1 AND thread_id = ?2 AND status = 'interrupted' "
      "ORDER BY created_ns DESC LIMIT 1");
  if (!q) return core::Fail(q.error());
  auto ids = readTexts(q->Bind(1, user).Bind(2, threadID));
  if (!ids) return core::Fail(core::Errorf("looking for a paused run: {}", ids.error()));
  if (ids->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*ids)[0]);
}

}  // namespace storage
