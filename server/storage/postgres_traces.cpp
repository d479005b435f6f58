/*
 * Keeps finished traces in PostgreSQL. keep serializes a trace and upserts it by id. Every max(1,
 * retention/100) puts counted in this process, it deletes, on the same connection, the rows older
 * than the newest retention by seq. Find and Recent filter by user unless the reader may see all,
 * then pass the raw texts to the shared stored-form parsers.
 */
#include "storage/postgres_traces.h"

#include <algorithm>

#include "storage/stored_forms.h"

namespace storage {
namespace {

// Puts do not wait on a context of their own: the run they record has ended.
constexpr auto kPutWait = std::chrono::seconds(10);

}  // namespace

// kPutWait bounds only getting a connection: cancel follows Acquire, and the statements run after
// it.
core::Result<> PostgresTraceStore::keep(tracing::TracePtr trace) {
  const std::string text = core::Dump(tracing::ToJSON(*trace));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPutWait);
  auto conn = pool_->Acquire(ctx);
  cancel();
  if (!conn) return core::Fail(conn.error());
  // Setting seq back to its default on conflict moves a re-put id to the newest position.
  auto r = conn->Query(
      "INSERT INTO traces (trace_id, user_name, trace) VALUES ($1, $2, $3) "
      "ON CONFLICT (trace_id) DO UPDATE SET seq = DEFAULT, user_name = excluded.user_name, trace = excluded.trace",
      {trace->TraceID, trace->User, text});
  if (!r) return core::Fail(r.error());
  // Pruning in batches of 1 % keeps a put at one statement most of the time. Each
  // process counts its own puts; together they prune at least as often.
  if (++sincePrune_ >= std::max<int64_t>(1, retention_ / 100)) {
    // Worked example: retention 5000 prunes on every 50th put, and retention 50 prunes on every
    // put.
    sincePrune_ = 0;
    return prune(*conn);
  }
  return {};
}

// OFFSET retention picks the seq of the (retention+1)-th newest row, and that row goes along with
// everything older. With retention rows or fewer, the subquery yields NULL and nothing is deleted.
core::Result<> PostgresTraceStore::prune(PostgresPool::Lease& conn) {
  auto r = conn.Query("DELETE FROM traces WHERE seq <= (SELECT seq FROM traces ORDER BY seq DESC LIMIT 1 OFFSET $1::bigint)",
                      {std::to_string(retention_)});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<std::optional<core::OrderedJSON>> PostgresTraceStore::Find(const std::string& id,
                                                                        const tracing::TraceReader& reader) const {
  std::string text;
  {
    // The background context puts no deadline on getting a connection for reads.
    auto conn = pool_->Acquire(core::Context::Background());
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query("SELECT trace FROM traces WHERE trace_id = $1 AND ($2::boolean OR user_name = $3)",
                         {id, reader.All ? "true" : "false", reader.User});
    if (!r) return core::Fail(r.error());
    if (r->Rows() == 0) return std::optional<core::OrderedJSON>();
    text = r->Text(0, 0);
  }
  auto j = ParseStoredTrace(text);
  if (!j) return core::Fail(j.error());
  return std::optional<core::OrderedJSON>(std::move(*j));
}

core::Result<core::OrderedJSON> PostgresTraceStore::Recent(int limit, const tracing::TraceReader& reader) const {
  std::vector<std::string> texts;
  {
    auto conn = pool_->Acquire(core::Context::Background());
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query(
        "SELECT trace FROM traces WHERE ($1::boolean OR user_name = $2) ORDER BY seq DESC LIMIT $3::bigint",
        {reader.All ? "true" : "false", reader.User, std::to_string(std::max(limit, 0))});
    if (!r) return core::Fail(r.error());
    for (int i = 0; i < r->Rows(); ++i) texts.push_back(r->Text(i, 0));
  }
  return StoredTraceList(texts);
}

}  // namespace storage
