// Running an agent: invoke answers once with the final state, stream forwards the run's
// events as server-sent events. Both record a trace of every run, failed or not.

#include <chrono>

#include "core/task.h"
#include "handlers/handlers.h"
#include "sse/writer.h"
#include "tracing/traceparent.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

// The body of invoke and stream requests.
struct invokeRequest {
  struct message {
    std::string Role;
    std::string Content;
  };
  std::vector<message> Messages;
  std::optional<std::string> ThreadID;  // present and not null: continue (or start) that thread
  bool Trace = false;                   // accepted and ignored: every run is traced
};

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
  if (auto r = Read(*v, "trace", req.Trace); !r) return core::Fail(r.error());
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

// Keys in ascending order; the todo items keep their record order.
core::OrderedJSON invokeReply(const agent::RunResult& run, const std::string& traceID) {
  core::OrderedJSON todos = agent::ToJSON(run.State->GetTodos());
  return core::OrderedJSON{{"files", core::OrderedJSON(run.State->GetFiles())},
                           {"interrupted", false},
                           {"interrupted_args", nullptr},
                           {"interrupted_tool", nullptr},
                           {"response", run.Response},
                           {"structured_response", nullptr},
                           {"thread_id", run.State->ThreadID},
                           {"todos", std::move(todos)},
                           {"tool_calls", core::OrderedJSON::array()},
                           {"trace_id", traceID}};
}

// The data of a loop event as the stream sends it; nothing for events it drops.
std::optional<core::JSON> eventData(const agent::StreamEvent& ev) {
  const std::string& e = ev.Event;
  if (e == "on_chat_model_start" || e == "on_chat_model_end") return core::JSON{{"event", e}, {"name", ev.Name}};
  if (e == "on_chat_model_stream")
    return core::JSON{{"data", ev.Data.value_or(nullptr)}, {"event", e}, {"name", ev.Name}};
  if (e == "on_tool_start" || e == "on_tool_end")
    return core::JSON{{"data", ev.Data.value_or(nullptr)}, {"event", e}, {"name", ev.Name}, {"run_id", ev.RunID}};
  return std::nullopt;
}

// The error event's data in its plain text form: map[error:<text>].
std::string plainErrorText(const agent::StreamEvent& ev) {
  std::string text;
  if (ev.Data && ev.Data->is_object())
    if (auto it = ev.Data->find("error"); it != ev.Data->end() && it->is_string()) text = it->get<std::string>();
  return "map[error:" + text + "]";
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

}  // namespace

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
  runSlot slot(running_, deps.AppConfig.MaxConcurrentRuns);
  if (!slot.taken()) return tooManyRuns(w);
  auto req = decodeInvoke(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  const std::string u = user(r);
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  auto messages = validateAndConvertMessages(req->Messages);
  if (!messages) return writeJSONError(w, 400, messages.error().Text());
  agent::AgentPtr a = buildAgent(**inst, u);

  const std::string threadID = threadIDFor(*req);
  auto trace = startTrace(r, agentID, threadID, (*inst)->Config()->ModelStr(), "invoke", req->Messages.size());
  agent::RunResult run = a->Run(tracing::WithTrace(r.Ctx, trace), *messages, agent::ThreadKey{u, threadID});

  trace->Finish(run.Err);
  if (run.State) trace->Output = core::JSON{{"message_count", run.MessageCount}};
  keepTrace(trace);
  if (run.Err) return writeJSONError(w, 500, run.Err->Text());
  writeJSON(w, 200, invokeReply(run, trace->TraceID));
}

void agentHandler::stream(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "POST") return http::MethodNotAllowed(w);
  runSlot slot(running_, deps.AppConfig.MaxConcurrentRuns);
  if (!slot.taken()) return tooManyRuns(w);
  auto req = decodeInvoke(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  const std::string u = user(r);
  auto messages = validateAndConvertMessages(req->Messages);
  if (!messages) return writeJSONError(w, 400, messages.error().Text());
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  auto sw = sse::NewWriter(w);
  if (!sw) return writeJSONError(w, 500, "streaming not supported");
  agent::AgentPtr a = buildAgent(**inst, u);

  const std::string threadID = threadIDFor(*req);
  auto trace = startTrace(r, agentID, threadID, (*inst)->Config()->ModelStr(), "stream", req->Messages.size());
  core::Context ctx = tracing::WithTrace(r.Ctx, trace);
  const auto started = std::chrono::steady_clock::now();
  auto events = std::make_shared<agent::EventQueue>(agent::kEventQueueSize);
  if (!core::Go([a, ctx, msgs = std::move(*messages), thread = agent::ThreadKey{u, threadID}, events] {
        a->RunStream(ctx, msgs, thread, *events);
      })) {
    // No task for the run: the stream has begun, so it ends with an error event.
    agent::StreamEvent busy{"error", "", "", core::JSON{{"error", "server busy"}}, threadID};
    (void)events->TrySend(busy);
    events->Close();
  }

  // Read to the queue's end whatever happens to the client, so the run task never
  // waits on a queue nobody reads.
  while (auto ev = events->Receive()) {
    if (ev->Event == "done") {
      trace->Finish();
      keepTrace(trace);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      (void)sw->SendEvent("done", core::JSON{{"thread_id", threadID},
                                             {"total_duration_ms", ms.count()},
                                             {"trace_id", trace->TraceID}});
    } else if (ev->Event == "error") {
      trace->Finish(core::Error(plainErrorText(*ev)));
      keepTrace(trace);
      (void)sw->SendEvent("error", ev->Data.value_or(core::JSON::object()));
    } else if (auto data = eventData(*ev)) {
      (void)sw->SendEvent(ev->Event, *data);
    }
  }
}

}  // namespace handlers
