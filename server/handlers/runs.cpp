// Running an agent: invoke answers once with the final state, stream forwards the run's
// events as server-sent events. Both record a trace of every run, failed or not, and a
// run record under a new run id (named by the Content-Location header). A request may
// also leave the run in the background ("background"), keep its stream rejoinable
// ("resumable") and name a webhook for its end.

#include <chrono>

#include "core/task.h"
#include "handlers/handlers.h"
#include "handlers/run_job.h"
#include "runs/events.h"
#include "runs/webhook.h"
#include "sse/writer.h"
#include "tracing/traceparent.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

// The body of invoke and stream requests.
struct invokeRequest {
  struct message {
    std::string Role;
    std::string Content;
  };
  std::vector<message> Messages;
  std::optional<std::string> ThreadID;  // present and not null: continue (or start) that thread
  bool Trace = false;                   // accepted and ignored: every run is traced
  bool Resumable = false;               // the stream is numbered and outlives its client
  bool Background = false;              // answer 202 at once; the run goes on
  std::string Webhook;                  // posted the run's record when it ends
};

namespace {

core::Result<invokeRequest> decodeInvoke(const std::string& body) {
  auto v = readBodyObject(body, "the run request");
  if (!v) return core::Fail(v.error());
  invokeRequest req;
  using core::json::Find;
  using core::json::Read;
  if (const core::JSON* list = Find(*v, "messages"); list && !list->is_null()) {
    if (!list->is_array()) return core::Fail(core::json::TypeError("messages", *list, "list"));
    for (const auto& item : *list) {
      invokeRequest::message m;
      if (!item.is_null()) {
        if (!item.is_object()) return core::Fail(core::json::TypeError("messages", item, "message"));
        for (auto r : {Read(item, "role", m.Role), Read(item, "content", m.Content)})
          if (!r) return core::Fail(r.error());
      }
      req.Messages.push_back(std::move(m));
    }
  }
  if (const core::JSON* id = Find(*v, "thread_id"); id && !id->is_null()) {
    std::string text;
    if (auto r = Read(*v, "thread_id", text); !r) return core::Fail(r.error());
    req.ThreadID = std::move(text);
  }
  for (auto r : {Read(*v, "trace", req.Trace), Read(*v, "resumable", req.Resumable),
                 Read(*v, "background", req.Background), Read(*v, "webhook", req.Webhook)})
    if (!r) return core::Fail(r.error());
  return req;
}

core::Result<agent::Messages> validateAndConvertMessages(const std::vector<invokeRequest::message>& in) {
  agent::Messages out;
  out.reserve(in.size());
  for (const auto& m : in) {
    agent::Message msg;
    msg.Role = m.Role;
    msg.Content = m.Content;
    out.push_back(std::move(msg));
  }
  if (auto r = out.ValidateUserInput(); !r) return core::Fail(r.error());
  return out;
}

// The request's thread id, or a new one: the time in nanoseconds since 1970.
std::string threadIDFor(const invokeRequest& req) {
  if (req.ThreadID) return *req.ThreadID;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// One of the MaxConcurrentRuns slots (0: no limit), held for the length of a request.
class runSlot {
 public:
  runSlot(std::atomic<int64_t>& running, int64_t max) : running_(running) {
    taken_ = running_.fetch_add(1) < max || max == 0;
    if (!taken_) running_.fetch_sub(1);
  }
  ~runSlot() {
    if (taken_) running_.fetch_sub(1);
  }
  runSlot(const runSlot&) = delete;
  runSlot& operator=(const runSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int64_t>& running_;
  bool taken_;
};

void tooManyRuns(ResponseWriter& w) {
  w.Header().Set("Retry-After", "1");
  writeJSONError(w, 429, "too many concurrent runs");
}

// 202 for a run left in the background: {"run_id", "thread_id", "status": "running"}
// and a Location naming it.
void writeAccepted(ResponseWriter& w, const runs::LiveRun& run) {
  runs::Record rec = run.Snapshot();
  w.Header().Set("Location", runPath(rec.AgentID, rec.RunID));
  writeJSON(w, 202, core::OrderedJSON{{"run_id", rec.RunID}, {"thread_id", rec.ThreadID}, {"status", rec.Status}});
}

}  // namespace

// Keys in ascending order; the todo items keep their record order. A paused run names
// the first call that waits.
core::OrderedJSON invokeReply(const agent::RunResult& run, const std::string& traceID) {
  core::OrderedJSON todos = agent::ToJSON(run.State->GetTodos());
  const agent::ToolCall* waiting = nullptr;
  if (run.Paused)
    if (auto at = run.Paused->Waiting(); !at.empty()) waiting = &run.Paused->Calls[at.front()];
  return core::OrderedJSON{{"files", core::OrderedJSON(run.State->GetFiles())},
                           {"interrupted", waiting != nullptr},
                           {"interrupted_args", waiting ? core::OrderedJSON(waiting->Args) : core::OrderedJSON()},
                           {"interrupted_tool", waiting ? core::OrderedJSON(waiting->Name) : core::OrderedJSON()},
                           {"response", run.Response},
                           {"structured_response", nullptr},
                           {"thread_id", run.State->ThreadID},
                           {"todos", std::move(todos)},
                           {"tool_calls", core::OrderedJSON::array()},
                           {"trace_id", traceID}};
}

tracing::TracePtr agentHandler::startTrace(const Request& r, const std::string& agentID, const std::string& threadID,
                                           const std::string& model, const std::string& method, size_t messages) {
  auto trace = tracing::NewTrace(agentID, threadID, model, method, static_cast<int64_t>(messages));
  trace->User = user(r);
  trace->ShowUsage = deps.AppConfig.TraceUsage;
  // A caller that traces its own work makes the exported run part of its trace.
  if (auto parent = r.Header.Get("traceparent")) trace->RemoteParent = tracing::ParseTraceparent(*parent);
  return trace;
}

void agentHandler::keepTrace(const tracing::TracePtr& trace) {
  deps.TraceStore->Put(trace);
  if (deps.TraceExporter) deps.TraceExporter->Export(trace);
}

void agentHandler::invoke(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "POST") return http::MethodNotAllowed(w);
  auto slot = std::make_shared<runSlot>(running_, deps.AppConfig.MaxConcurrentRuns);
  if (!slot->taken()) return tooManyRuns(w);
  auto req = decodeInvoke(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  const std::string u = user(r);
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  auto messages = validateAndConvertMessages(req->Messages);
  if (!messages) return writeJSONError(w, 400, messages.error().Text());
  const std::string threadID = threadIDFor(*req);
  if (!admitRun(w, r, *req, u, threadID)) return;

  auto job = std::make_shared<RunJob>();
  job->Agent = buildAgent(**inst, u);
  job->Thread = agent::ThreadKey{u, threadID};
  job->Messages = std::move(*messages);
  job->Slot = slot;
  job->Trace = startTrace(r, agentID, threadID, (*inst)->Config()->ModelStr(), "invoke", req->Messages.size());
  if (!beginRun(w, r, *job, agentID, *req)) return;
  if (req->Background) {
    launch(job, deps.Runs->Root());
    return writeAccepted(w, *job->Live);
  }
  // Nobody can watch a waiting invoke's progress: only its last event is kept, and the
  // loop runs without handing events on.
  job->KeepProgress = false;
  agent::RunResult run = execute(*job, r.Ctx);
  if (run.Err) return writeJSONError(w, 500, run.Err->Text());
  writeJSON(w, 200, invokeReply(run, job->Trace->TraceID));
}

void agentHandler::stream(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "POST") return http::MethodNotAllowed(w);
  auto slot = std::make_shared<runSlot>(running_, deps.AppConfig.MaxConcurrentRuns);
  if (!slot->taken()) return tooManyRuns(w);
  auto req = decodeInvoke(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  const std::string u = user(r);
  auto messages = validateAndConvertMessages(req->Messages);
  if (!messages) return writeJSONError(w, 400, messages.error().Text());
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  const std::string threadID = threadIDFor(*req);
  if (!admitRun(w, r, *req, u, threadID)) return;

  auto job = std::make_shared<RunJob>();
  job->Thread = agent::ThreadKey{u, threadID};
  job->Messages = std::move(*messages);
  job->Slot = slot;
  job->Streamed = true;
  job->Trace = startTrace(r, agentID, threadID, (*inst)->Config()->ModelStr(), "stream", req->Messages.size());
  if (!beginRun(w, r, *job, agentID, *req)) return;
  if (req->Background) {
    job->Agent = buildAgent(**inst, u);
    launch(job, deps.Runs->Root());
    return writeAccepted(w, *job->Live);
  }
  auto sw = sse::NewWriter(w);
  if (!sw) {
    abandon(*job, core::Error("streaming not supported"));
    return writeJSONError(w, 500, "streaming not supported");
  }
  job->Agent = buildAgent(**inst, u);
  const std::string runID = job->Live->ID();
  // A resumable run is the server's, not the request's: it goes on when the client goes.
  launch(job, req->Resumable ? deps.Runs->Root() : r.Ctx);
  sendRunEvents(*sw, r.Ctx, *deps.Runs, runID, 0, req->Resumable);
}

bool agentHandler::admitRun(ResponseWriter& w, const Request& r, const invokeRequest& req, const std::string& user,
                            const std::string& threadID) {
  if (!req.Webhook.empty())
    if (auto ok = runs::ValidateWebhookURL(req.Webhook); !ok) {
      writeJSONError(w, 400, ok.error().Text());
      return false;
    }
  if (!req.ThreadID) return true;  // a new thread waits for nothing
  auto paused = deps.Runs->Runs().PausedOn(r.Ctx, user, threadID);
  if (!paused) {
    writeJSONError(w, 500, paused.error().Text());
    return false;
  }
  if (!*paused) return true;
  writeJSONError(w, 409, "thread is waiting for approval");
  return false;
}

bool agentHandler::beginRun(ResponseWriter& w, const Request& r, RunJob& job, const std::string& agentID,
                            const invokeRequest& req) {
  runs::Record rec = runs::NewRecord(agentID, job.Thread.User, job.Thread.ID);
  rec.TraceIDs.push_back(job.Trace->TraceID);
  rec.Webhook = req.Webhook;
  rec.Resumable = req.Resumable;
  auto live = deps.Runs->Begin(r.Ctx, std::move(rec));
  if (!live) {
    writeJSONError(w, 500, live.error().Text());
    return false;
  }
  job.Live = std::move(*live);
  w.Header().Set("Content-Location", runPath(agentID, job.Live->ID()));
  return true;
}

}  // namespace handlers
