// Going on with a run that waits for approval: POST /agents/{agent_id}/resume (and
// /agents/resume) with the run id and the decision on its waiting tool calls — one for
// all ("decision", "args", "message") or one per call ("decisions" by tool call id). The
// run continues under the same run id with a new trace, and the reply is that of invoke,
// or a stream when the request accepts only "text/event-stream".

#include "agent/interruption.h"
#include "handlers/handlers.h"
#include "core/text.h"
#include "handlers/run_job.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

core::Result<agent::Decision> decisionFromJSON(const core::JSON& v) {
  if (!v.is_object()) return core::Fail(core::json::TypeError("decisions", v, "decision"));
  agent::Decision d;
  d.Kind.clear();
  using core::json::Read;
  for (auto r : {Read(v, "decision", d.Kind), Read(v, "args", d.Args), Read(v, "message", d.Message)})
    if (!r) return core::Fail(r.error());
  if (d.Kind != "approve" && d.Kind != "reject" && d.Kind != "edit")
    return core::Fail("decision must be \"approve\", \"reject\" or \"edit\"");
  if (d.Kind == "edit" && !d.Args.is_object()) return core::Fail("an edit needs \"args\", an object");
  return d;
}

struct resumeRequest {
  std::string RunID;
  std::optional<agent::Decision> ForAll;  // "decision": the same for every waiting call
  agent::Decisions ByCall;                // "decisions": by tool call id
};

// A body that is not JSON is "invalid JSON"; one that is, but asks for something
// unusable, says what.
core::Result<resumeRequest> decodeResume(const std::string& body, bool& notJSON) {
  auto v = readBodyObject(body, "the resume request");
  notJSON = !v;
  if (!v) return core::Fail(v.error());
  resumeRequest req;
  if (auto r = core::json::Read(*v, "run_id", req.RunID); !r) return core::Fail(r.error());
  if (req.RunID.empty()) return core::Fail("run_id is required");
  if (const core::JSON* all = core::json::Find(*v, "decisions"); all && !all->is_null()) {
    if (!all->is_object()) return core::Fail(core::json::TypeError("decisions", *all, "map of tool call ids"));
    for (const auto& [id, one] : all->items()) {
      auto d = decisionFromJSON(one);
      if (!d) return core::Fail(d.error());
      req.ByCall[id] = std::move(*d);
    }
    return req;
  }
  auto d = decisionFromJSON(*v);
  if (!d) return core::Fail(d.error());
  req.ForAll = std::move(*d);
  return req;
}

bool wantsStream(const Request& r) {
  auto accept = r.Header.Get("Accept");
  return accept && accept->find("text/event-stream") != std::string::npos;
}

}  // namespace

void agentHandler::resume(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "POST") return http::MethodNotAllowed(w);
  bool notJSON = false;
  auto req = decodeResume(r.Body, notJSON);
  if (!req) return writeJSONError(w, 400, notJSON ? "invalid JSON: " + req.error().Text() : req.error().Text());
  const std::string u = user(r);
  auto rec = visibleRun(r, agentID, req->RunID, false);
  if (!rec) return writeJSONError(w, 404, "run not found");
  if (rec->Status != runs::kInterrupted) return writeJSONError(w, 409, "run is " + rec->Status);
  auto inst = deps.Registry->GetOrClone(rec->AgentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  auto paused = agent::InterruptionFromJSON(rec->Paused);
  if (!paused) return writeJSONError(w, 500, paused.error().Text());
  // Each waiting call is decided on explicitly: none runs for want of an answer.
  if (!req->ForAll)
    for (size_t i : paused->Waiting())
      if (!req->ByCall.contains(paused->Calls[i].ID))
        return writeJSONError(w, 400, "no decision for tool call " + core::Quote(paused->Calls[i].ID));

  // Only one request takes the paused run on.
  auto claimed = deps.Runs->Runs().Claim(r.Ctx, rec->RunID);
  if (!claimed) return writeJSONError(w, 500, claimed.error().Text());
  if (!*claimed) {
    auto now = deps.Runs->Find(r.Ctx, rec->RunID);
    return writeJSONError(w, 409, "run is " + (now && *now ? (*now)->Status : std::string(runs::kRunning)));
  }

  auto job = std::make_shared<RunJob>();
  job->Thread = agent::ThreadKey{u, rec->ThreadID};
  job->Paused = std::move(*paused);
  if (req->ForAll)
    for (size_t i : job->Paused->Waiting()) job->Decisions[job->Paused->Calls[i].ID] = *req->ForAll;
  else
    job->Decisions = std::move(req->ByCall);
  job->Streamed = wantsStream(r);
  job->Trace = startTrace(r, rec->AgentID, rec->ThreadID, (*inst)->Config()->ModelStr(), "resume", 0);

  runs::Record going = **claimed;
  going.Status = runs::kRunning;
  going.Pending.clear();
  going.Paused = nullptr;
  going.TraceIDs.push_back(job->Trace->TraceID);
  const int64_t lastSeq = lastEventOf(r.Ctx, going.RunID);
  auto live = deps.Runs->Begin(r.Ctx, std::move(going), lastSeq);
  if (!live) return writeJSONError(w, 500, live.error().Text());
  job->Live = std::move(*live);
  w.Header().Set("Content-Location", runPath(rec->AgentID, rec->RunID));
  job->Agent = buildAgent(**inst, u);

  if (!job->Streamed) {
    job->KeepProgress = false;
    agent::RunResult run = execute(*job, r.Ctx);
    if (run.Err) return writeJSONError(w, 500, run.Err->Text());
    return writeJSON(w, 200, invokeReply(run, job->Trace->TraceID));
  }
  auto sw = sse::NewWriter(w);
  if (!sw) {
    abandon(*job, core::Error("streaming not supported"));
    return writeJSONError(w, 500, "streaming not supported");
  }
  const bool resumable = rec->Resumable;
  launch(job, resumable ? deps.Runs->Root() : r.Ctx);
  sendRunEvents(*sw, r.Ctx, *deps.Runs, rec->RunID, lastSeq, resumable);
}

}  // namespace handlers
