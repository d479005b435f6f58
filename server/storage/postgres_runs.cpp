#include "storage/postgres_runs.h"

#include <algorithm>

#include "core/log.h"
#include "storage/stored_forms.h"

namespace storage {
namespace {

// Any constant will do, as long as nothing else in the database takes the same one.
constexpr const char* kPruneLock = "7315200003";

// The record of a run a request has taken up again: going on, nothing waiting.
runs::Record claimed(runs::Record r) {
  r.Status = runs::kRunning;
  r.Pending.clear();
  return r;
}

// Events as one parameter: a JSON array of [seq, name, data], which the insert unpacks,
// so a batch is one statement whatever its size.
std::string eventRows(const std::vector<runs::Event>& events) {
  core::JSON rows = core::JSON::array();
  for (const auto& e : events) rows.push_back(core::JSON::array({e.Seq, e.Name, e.Data}));
  return core::Dump(rows);
}

}  // namespace

PostgresRunStore::PostgresRunStore(std::shared_ptr<PostgresPool> pool, int64_t retention)
    : pool_(std::move(pool)), retention_(std::max<int64_t>(retention, 1)) {}

core::Result<> PostgresRunStore::Put(const core::Context& ctx, const runs::Record& r) {
  const std::string text = core::Dump(runs::ToStoredJSON(r));
  {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(core::Errorf("recording run {}: {}", r.RunID, conn.error()));
    auto up = conn->Query(
        "INSERT INTO runs (run_id, agent_id, user_name, thread_id, status, created_ns, record) "
        "VALUES ($1, $2, $3, $4, $5, $6::bigint, $7) ON CONFLICT (run_id) DO UPDATE SET "
        "agent_id = excluded.agent_id, user_name = excluded.user_name, thread_id = excluded.thread_id, "
        "status = excluded.status, created_ns = excluded.created_ns, record = excluded.record",
        {r.RunID, r.AgentID, r.User, r.ThreadID, r.Status, std::to_string(r.CreatedNs), text});
    if (!up) return core::Fail(core::Errorf("recording run {}: {}", r.RunID, up.error()));
  }
  if (!r.Ended()) return {};
  // Pruning in batches of 1 % keeps a put at one statement most of the time. Each
  // process counts its own ended runs; together they prune at least as often.
  if (++endedSincePrune_ < std::max<int64_t>(1, retention_ / 100)) return {};
  endedSincePrune_ = 0;
  // The record is kept either way: a prune that fails is the next one's to do.
  if (auto pruned = prune(ctx); !pruned) core::Warnf("pruning old runs: {}", pruned.error().Text());
  return {};
}

core::Result<> PostgresRunStore::prune(const core::Context& ctx) {
  return pool_->Transaction(ctx, [&](PostgresPool::Lease& db) -> core::Result<> {
    // Processes pruning at once would queue on each other's rows for nothing: one does it.
    auto mine = db.Query("SELECT pg_try_advisory_xact_lock($1::bigint)", {kPruneLock});
    if (!mine) return core::Fail(mine.error());
    if (mine->Text(0, 0) != "t") return {};
    // Their events go with them (ON DELETE CASCADE).
    auto r = db.Query(
        "DELETE FROM runs WHERE status IN ('done', 'error', 'cancelled') AND (created_ns, run_id) <= "
        "(SELECT created_ns, run_id FROM runs WHERE status IN ('done', 'error', 'cancelled') "
        "ORDER BY created_ns DESC, run_id DESC LIMIT 1 OFFSET $1::bigint)",
        {std::to_string(retention_)});
    if (!r) return core::Fail(r.error());
    return {};
  });
}

core::Result<std::optional<runs::Record>> PostgresRunStore::Get(const core::Context& ctx, const std::string& runID) {
  std::string text;
  {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query("SELECT record FROM runs WHERE run_id = $1", {runID});
    if (!r) return core::Fail(core::Errorf("reading run {}: {}", runID, r.error()));
    if (r->Rows() == 0) return std::optional<runs::Record>();
    text = r->Text(0, 0);
  }
  auto rec = ParseStoredRun(text);
  if (!rec) return core::Fail(rec.error());
  return std::optional<runs::Record>(std::move(*rec));
}

core::Result<std::vector<runs::Record>> PostgresRunStore::List(const core::Context& ctx, const runs::ListQuery& q) {
  std::vector<std::string> texts;
  {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query(
        "SELECT record FROM runs WHERE agent_id = $1 AND ($2 = '' OR user_name = $2) AND ($3 = '' OR thread_id = $3) "
        "ORDER BY created_ns DESC, run_id DESC LIMIT $4::bigint",
        {q.AgentID, q.User, q.ThreadID, std::to_string(std::max(q.Limit, 0))});
    if (!r) return core::Fail(core::Errorf("listing runs: {}", r.error()));
    for (int i = 0; i < r->Rows(); ++i) texts.push_back(r->Text(i, 0));
  }
  return ParseStoredRuns(texts);
}

core::Result<> PostgresRunStore::AppendEvents(const core::Context& ctx, const std::string& runID,
                                              const std::vector<runs::Event>& events) {
  if (events.empty()) return {};
  const std::string rows = eventRows(events);
  auto done = pool_->Transaction(ctx, [&](PostgresPool::Lease& db) -> core::Result<> {
    // The lock keeps a prune from dropping the run until the events are in; a run
    // dropped already has nobody to ask for its events.
    auto known = db.Query("SELECT 1 FROM runs WHERE run_id = $1 FOR KEY SHARE", {runID});
    if (!known) return core::Fail(known.error());
    if (known->Rows() == 0) return {};
    // An event already there (a write tried again) stays as it was.
    auto ins = db.Query(
        "INSERT INTO run_events (run_id, seq, name, data) "
        "SELECT $1, (e->>0)::bigint, e->>1, e->>2 FROM jsonb_array_elements($2::jsonb) AS e "
        "ON CONFLICT (run_id, seq) DO NOTHING",
        {runID, rows});
    if (!ins) return core::Fail(ins.error());
    return {};
  });
  if (!done) return core::Fail(core::Errorf("recording the events of run {}: {}", runID, done.error()));
  return {};
}

core::Result<std::vector<runs::Event>> PostgresRunStore::Events(const core::Context& ctx, const std::string& runID,
                                                                int64_t after) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return core::Fail(conn.error());
  auto r = conn->Query("SELECT seq, name, data FROM run_events WHERE run_id = $1 AND seq > $2::bigint ORDER BY seq",
                       {runID, std::to_string(after)});
  if (!r) return core::Fail(core::Errorf("reading the events of run {}: {}", runID, r.error()));
  std::vector<runs::Event> out;
  out.reserve(static_cast<size_t>(r->Rows()));
  for (int i = 0; i < r->Rows(); ++i) out.push_back(runs::Event{r->Int(i, 0), r->Text(i, 1), r->Text(i, 2)});
  return out;
}

core::Result<std::optional<runs::Record>> PostgresRunStore::Claim(const core::Context& ctx, const std::string& runID) {
  auto taken = pool_->Transaction(ctx, [&](PostgresPool::Lease& db) -> core::Result<std::optional<runs::Record>> {
    // The row lock makes the claims take turns; a claim that waited reads the row again
    // and finds it no longer waiting.
    auto sel = db.Query("SELECT record FROM runs WHERE run_id = $1 AND status = 'interrupted' FOR UPDATE", {runID});
    if (!sel) return core::Fail(sel.error());
    if (sel->Rows() == 0) return std::optional<runs::Record>();
    auto rec = ParseStoredRun(sel->Text(0, 0));
    if (!rec) return core::Fail(rec.error());
    auto up = db.Query("UPDATE runs SET status = 'running', record = $2 WHERE run_id = $1 AND status = 'interrupted'",
                       {runID, core::Dump(runs::ToStoredJSON(claimed(*rec)))});
    if (!up) return core::Fail(up.error());
    return std::optional<runs::Record>(std::move(*rec));
  });
  if (!taken) return core::Fail(core::Errorf("taking up run {}: {}", runID, taken.error()));
  return taken;
}

core::Result<std::optional<std::string>> PostgresRunStore::PausedOn(const core::Context& ctx, const std::string& user,
                                                                    const std::string& threadID) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return core::Fail(conn.error());
  auto r = conn->Query(
      "SELECT run_id FROM runs WHERE user_name = $1 AND thread_id = $2 AND status = 'interrupted' "
      "ORDER BY created_ns DESC LIMIT 1",
      {user, threadID});
  if (!r) return core::Fail(core::Errorf("looking for a paused run: {}", r.error()));
  if (r->Rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(r->Text(0, 0));
}

}  // namespace storage
