/*
 * Builds and converts run records: ToJSON gives the public resource, which never shows the user,
 * webhook, creation nanoseconds, resumable flag or paused state. ToStoredJSON and
 * RecordFromStoredJSON carry every field to and from the stores. NewRecord makes a running record
 * with a fresh id and the creation time read twice, as text and as nanoseconds.
 */
#include "runs/record.h"

#include <chrono>

#include "tracing/trace.h"

namespace runs {

// Running and interrupted runs are not ended; an interrupted one can still go on.
bool Record::Ended() const { return Status == kDone || Status == kError || Status == kCancelled; }

namespace {

core::JSON orNull(const std::optional<std::string>& s) { return s ? core::JSON(*s) : core::JSON(nullptr); }

core::OrderedJSON pendingJSON(const std::vector<PendingCall>& calls) {
  core::OrderedJSON out = core::OrderedJSON::array();
  for (const auto& c : calls)
    out.push_back(core::OrderedJSON{{"tool_call_id", c.ToolCallID}, {"tool", c.Tool}, {"args", c.Args}});
  return out;
}

std::optional<std::string> optString(const core::JSON& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// An empty FinishedAt becomes null, and a missing response or error becomes null.
core::OrderedJSON ToJSON(const Record& r) {
  core::OrderedJSON out{{"run_id", r.RunID},
                        {"agent_id", r.AgentID},
                        {"thread_id", r.ThreadID},
                        {"status", r.Status},
                        {"created_at", r.CreatedAt},
                        {"finished_at", r.FinishedAt.empty() ? core::OrderedJSON(nullptr) : core::OrderedJSON(r.FinishedAt)},
                        {"trace_ids", r.TraceIDs},
                        {"response", orNull(r.Response)},
                        {"error", orNull(r.Error)},
                        {"pending", pendingJSON(r.Pending)}};
  // The key is absent when no delivery failed, not null.
  if (r.WebhookError) out["webhook_error"] = *r.WebhookError;
  return out;
}

// Unlike ToJSON, finished_at stays a string here even when empty, and webhook_error is written as
// null when unset.
core::JSON ToStoredJSON(const Record& r) {
  core::JSON pending = core::JSON::array();
  for (const auto& c : r.Pending) pending.push_back({{"tool_call_id", c.ToolCallID}, {"tool", c.Tool}, {"args", c.Args}});
  return core::JSON{{"run_id", r.RunID},       {"agent_id", r.AgentID},       {"user", r.User},
                    {"thread_id", r.ThreadID}, {"status", r.Status},          {"created_at", r.CreatedAt},
                    {"finished_at", r.FinishedAt}, {"created_ns", r.CreatedNs}, {"trace_ids", r.TraceIDs},
                    {"response", orNull(r.Response)}, {"error", orNull(r.Error)}, {"pending", std::move(pending)},
                    {"webhook", r.Webhook},    {"webhook_error", orNull(r.WebhookError)},
                    {"resumable", r.Resumable}, {"paused", r.Paused}};
}

core::Result<Record> RecordFromStoredJSON(const core::JSON& v) {
  if (!v.is_object()) return core::Fail("stored run is not an object");
  Record r;
  // Missing fields take defaults; any exception while reading, such as a field of the wrong type,
  // becomes a failure.
  try {
    r.RunID = v.value("run_id", "");
    r.AgentID = v.value("agent_id", "");
    r.User = v.value("user", "");
    r.ThreadID = v.value("thread_id", "");
    // A record without a status reads as ended in error, not as running.
    r.Status = v.value("status", std::string(kError));
    r.CreatedAt = v.value("created_at", "");
    r.FinishedAt = v.value("finished_at", "");
    r.CreatedNs = v.value("created_ns", int64_t{0});
    // Non-string entries in trace_ids are skipped rather than failing the record.
    if (auto it = v.find("trace_ids"); it != v.end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string()) r.TraceIDs.push_back(id.get<std::string>());
    r.Response = optString(v, "response");
    r.Error = optString(v, "error");
    if (auto it = v.find("pending"); it != v.end() && it->is_array())
      for (const auto& c : *it)
        r.Pending.push_back(PendingCall{c.value("tool_call_id", ""), c.value("tool", ""), c.value("args", core::JSON())});
    r.Webhook = v.value("webhook", "");
    r.WebhookError = optString(v, "webhook_error");
    r.Resumable = v.value("resumable", false);
    // paused is taken as stored, whatever its type; without the key it stays null.
    if (auto it = v.find("paused"); it != v.end()) r.Paused = *it;
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("stored run: {}", e.what()));
  }
  // A record that reads without an id is refused, since the stores key runs by it.
  if (r.RunID.empty()) return core::Fail("stored run has no id");
  return r;
}

std::string NewRunID() { return tracing::generateID(); }

std::string Now() { return tracing::FormatTime(tracing::TimePoint::clock::now()); }

Record NewRecord(std::string agentID, std::string user, std::string threadID) {
  Record r;
  r.RunID = NewRunID();
  r.AgentID = std::move(agentID);
  r.User = std::move(user);
  r.ThreadID = std::move(threadID);
  const auto now = std::chrono::system_clock::now();
  // Now reads the clock again, so CreatedAt and CreatedNs can differ slightly.
  r.CreatedAt = Now();
  r.CreatedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return r;
}

}  // namespace runs
