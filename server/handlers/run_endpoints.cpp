// Runs as resources under /agents/{agent_id}/runs: the list of an agent's runs, one run's
// record, its cancel, and its stream rejoined after a dropped connection. A run belongs
// to its user as a thread does: others' runs answer 404, except that admins may read and
// cancel any.

#include <charconv>

#include "agent/interruption.h"
#include "core/log.h"
#include "handlers/handlers.h"
#include "handlers/run_job.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

// Used when "limit" is absent or empty. A larger limit is capped, e.g. limit=5000 lists 1000.
constexpr int kDefaultListLimit = 20;
constexpr int kMaxListLimit = 1000;
// How long a cancel waits for the run to stop before answering with it still running.
constexpr auto kCancelWait = std::chrono::seconds(10);

void runNotFound(ResponseWriter& w) { writeJSONError(w, 404, "run not found"); }

// The whole text must be a non-negative decimal. "12" gives 12, while "", "12a", "+5" and "-3" all
// give nullopt.
std::optional<int64_t> parseNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

// A run of another agent, or of another user (unless adminMay and the caller is an admin), is
// treated as missing. The caller then gets the same 404 as for a run that does not exist.
std::optional<runs::Record> agentHandler::visibleRun(const Request& r, const std::string& agentID,
                                                     const std::string& runID, bool adminMay) {
  auto found = deps.Runs->Find(r.Ctx, runID);
  if (!found || !*found) return std::nullopt;
  runs::Record& rec = **found;
  // An empty agentID skips the agent check, which is how the top-level resume finds any agent's
  // run.
  if (!agentID.empty() && rec.AgentID != agentID) return std::nullopt;
  Caller caller = resolveCaller(deps, r);
  if (rec.User != caller.User && !(adminMay && caller.Admin)) return std::nullopt;
  return std::move(rec);
}

// Admins list every user's runs for the agent, and other callers list only their own. thread_id
// filters when given.
void agentHandler::listRuns(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "GET") return http::MethodNotAllowed(w);
  runs::ListQuery q;
  q.AgentID = agentID;
  Caller caller = resolveCaller(deps, r);
  if (!caller.Admin) q.User = caller.User;
  q.ThreadID = r.Query("thread_id").value_or("");
  q.Limit = kDefaultListLimit;
  // An empty "limit" counts as absent. "0" or a non-number gets a 400.
  if (auto limit = r.Query("limit"); limit && !limit->empty()) {
    auto n = parseNumber(*limit);
    if (!n || *n == 0) return writeJSONError(w, 400, "limit must be a positive number");
    q.Limit = static_cast<int>(std::min<int64_t>(*n, kMaxListLimit));
  }
  auto found = deps.Runs->Runs().List(r.Ctx, q);
  if (!found) return writeJSONError(w, 500, found.error().Text());
  core::OrderedJSON list = core::OrderedJSON::array();
  for (const auto& rec : *found) list.push_back(runs::ToJSON(rec));
  writeJSON(w, 200, core::OrderedJSON{{"runs", std::move(list)}});
}

void agentHandler::getRun(ResponseWriter& w, Request& r, const std::string& agentID, const std::string& runID) {
  if (r.Method != "GET") return http::MethodNotAllowed(w);
  auto rec = visibleRun(r, agentID, runID, true);
  if (!rec) return runNotFound(w);
  writeJSON(w, 200, runs::ToJSON(*rec));
}

// A paused run is ended directly. A running run is asked to stop, and the answer waits up to
// kCancelWait for it: 200 once it has stopped, 202 if it is still running.
void agentHandler::cancelRun(ResponseWriter& w, Request& r, const std::string& agentID, const std::string& runID) {
  if (r.Method != "POST") return http::MethodNotAllowed(w);
  auto rec = visibleRun(r, agentID, runID, true);
  if (!rec) return runNotFound(w);
  if (rec->Status == runs::kInterrupted) return cancelPaused(w, r, *rec);
  if (rec->Status != runs::kRunning) return writeJSONError(w, 409, "run is " + rec->Status);
  deps.Runs->RequestCancel(runID);
  // The deadline is derived from the request's context, so a dropped client also ends the wait.
  // stop releases the timer.
  auto [ctx, stop] = core::WithTimeout(r.Ctx, kCancelWait);
  auto after = deps.Runs->AwaitStop(ctx, runID);
  stop();
  if (!after) return writeJSONError(w, 500, after.error().Text());
  if (!*after) return runNotFound(w);
  writeJSON(w, (*after)->Status == runs::kRunning ? 202 : 200, runs::ToJSON(**after));
}

// A paused run that is cancelled ends there: its waiting calls are answered as declined
// in the thread, which stays a conversation the model accepts.
void agentHandler::cancelPaused(ResponseWriter& w, Request& r, const runs::Record& rec) {
  // The claim lets only one request take the paused run. If resume or another cancel got it first,
  // the answer is 409.
  auto claimed = deps.Runs->Runs().Claim(r.Ctx, rec.RunID);
  if (!claimed) return writeJSONError(w, 500, claimed.error().Text());
  if (!*claimed) return writeJSONError(w, 409, "run is " + rec.Status);
  auto paused = agent::InterruptionFromJSON((*claimed)->Paused);
  // If the stored pause cannot be decoded, the thread is left as it is, but the run is still
  // cancelled below.
  if (paused) {
    auto threads = deps.Threads ? deps.Threads : agent::ProcessThreadStore();
    if (auto closed = agent::ClosePaused(r.Ctx, *threads, agent::ThreadKey{rec.User, rec.ThreadID}, *paused, "run cancelled");
        !closed)
      core::Warnf("run {}: closing the paused answer: {}", rec.RunID, closed.error());
  }
  // The record is begun as running, continuing after its last stored event. It is then marked
  // cancelled and finished through the live run, so an "error" event is appended and subscribers
  // see the end.
  runs::Record ended = **claimed;
  ended.Status = runs::kRunning;
  ended.Pending.clear();
  ended.Paused = nullptr;
  auto live = deps.Runs->Begin(r.Ctx, ended, lastEventOf(r.Ctx, rec.RunID));
  if (!live) return writeJSONError(w, 500, live.error().Text());
  (*live)->Update([](runs::Record& x) {
    x.Status = runs::kCancelled;
    x.Error = "run cancelled";
    x.FinishedAt = runs::Now();
  });
  (*live)->Append("error", core::Dump(core::JSON{{"error", "run cancelled"}}));
  deps.Runs->Finish(*live);
  writeJSON(w, 200, runs::ToJSON((*live)->Snapshot()));
}

// This reads every stored event from 0 and returns the last Seq. It returns 0 when there are no
// events or when the read fails.
int64_t agentHandler::lastEventOf(const core::Context& ctx, const std::string& runID) {
  auto events = deps.Runs->Runs().Events(ctx, runID, 0);
  return events && !events->empty() ? events->back().Seq : 0;
}

void agentHandler::rejoinRun(ResponseWriter& w, Request& r, const std::string& agentID, const std::string& runID) {
  if (r.Method != "GET") return http::MethodNotAllowed(w);
  auto rec = visibleRun(r, agentID, runID, true);
  if (!rec) return runNotFound(w);
  // Without Last-Event-ID the stream replays from the first event. "Last-Event-ID: 12" sends only
  // the events after 12.
  int64_t after = 0;
  if (auto last = r.Header.Get("Last-Event-ID"); last && !last->empty()) {
    auto n = parseNumber(*last);
    if (!n) return writeJSONError(w, 400, "Last-Event-ID must be an event number");
    after = *n;
  }
  auto sw = sse::NewWriter(w);
  if (!sw) return writeJSONError(w, 500, "streaming not supported");
  sendRunEvents(*sw, r.Ctx, *deps.Runs, runID, after, true);
}

}  // namespace handlers
