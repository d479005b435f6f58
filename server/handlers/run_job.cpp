// Carrying out an accepted run: the agent runs under the run's own context (which a
// cancel ends), and whatever happens the run ends the same way — its trace finished and
// kept, its record's status, response or error set, its last event added, and the record
// stored before anyone hears of the end.

#include "handlers/run_job.h"

#include "core/log.h"
#include "core/task.h"
#include "handlers/handlers.h"
#include "runs/events.h"

namespace handlers {

namespace {

// A run ended by a cancel, a departed client or shutdown, rather than by a failure or
// its deadline.
bool endedByCancel(const RunJob& job, const core::Context& ctx, const agent::RunResult& run) {
  if (!run.Err) return false;
  if (job.Live->CancelRequested()) return true;
  auto err = ctx.Err();
  return err && !err->Is(core::DeadlineExceeded());
}

std::vector<runs::PendingCall> pendingOf(const agent::Interruption& paused) {
  std::vector<runs::PendingCall> out;
  for (size_t i : paused.Waiting())
    out.push_back(runs::PendingCall{paused.Calls[i].ID, paused.Calls[i].Name, paused.Calls[i].Args});
  return out;
}

}  // namespace

std::string runPath(const std::string& agentID, const std::string& runID) {
  return http::EscapePath("/agents/" + agentID + "/runs/" + runID);
}

void sendRunEvents(sse::Writer& sw, const core::Context& ctx, runs::Manager& runs, const std::string& runID,
                   int64_t after, bool withIDs) {
  (void)runs.Follow(ctx, runID, after, [&](const runs::Event& e) {
    sw.SendPrepared(withIDs ? std::optional<int64_t>(e.Seq) : std::nullopt, e.Name, e.Data);
    return true;
  });
}

agent::RunResult agentHandler::execute(RunJob& job, const core::Context& parent) {
  core::Context ctx = job.Live->Start(tracing::WithTrace(parent, job.Trace));
  agent::EventSink* sink = job.KeepProgress ? job.Live.get() : nullptr;
  agent::RunResult run = job.Paused ? job.Agent->Resume(ctx, job.Thread, *job.Paused, job.Decisions, sink)
                                    : job.Agent->Run(ctx, job.Messages, job.Thread, sink);
  conclude(job, ctx, run);
  return run;
}

void agentHandler::abandon(RunJob& job, core::Error err) {
  agent::RunResult run;
  run.Err = std::move(err);
  conclude(job, core::Context::Background(), run);
}

void agentHandler::launch(std::shared_ptr<RunJob> job, core::Context parent) {
  // A run may outlive its request and the routes themselves (a server being torn down):
  // the task keeps the handler, and lets go of the job (and its slot) first.
  auto self = shared_from_this();
  if (core::Go([self, job, parent]() mutable {
        (void)self->execute(*job, parent);
        job.reset();
      }))
    return;
  abandon(*job, core::Error("server busy"));
}

void agentHandler::conclude(RunJob& job, const core::Context& ctx, const agent::RunResult& run) {
  if (job.Streamed) {
    // A stream's trace carries the error event's data in its plain text form.
    if (run.Err) job.Trace->Finish(core::Error("map[error:" + run.Err->Text() + "]"));
    else job.Trace->Finish();
  } else {
    job.Trace->Finish(run.Err);
    if (run.State) job.Trace->Output = core::JSON{{"message_count", run.MessageCount}};
  }
  keepTrace(job.Trace);

  const bool cancelled = endedByCancel(job, ctx, run);
  std::string event;
  std::string data;
  job.Live->Update([&](runs::Record& rec) {
    if (run.Paused) {
      rec.Status = runs::kInterrupted;
      rec.Pending = pendingOf(*run.Paused);
      rec.Paused = agent::ToJSON(*run.Paused);
      event = "interrupt";
      data = core::Dump(runs::InterruptData(rec));
      return;
    }
    rec.FinishedAt = runs::Now();
    if (run.Err) {
      rec.Status = cancelled ? runs::kCancelled : runs::kError;
      rec.Error = run.Err->Text();
      event = "error";
      data = core::Dump(core::JSON{{"error", run.Err->Text()}});
      return;
    }
    rec.Status = runs::kDone;
    rec.Response = run.Response;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.Accepted);
    event = "done";
    data = core::Dump(
        core::JSON{{"thread_id", job.Thread.ID}, {"total_duration_ms", ms.count()}, {"trace_id", job.Trace->TraceID}});
  });
  job.Live->Append(std::move(event), std::move(data));
  deps.Runs->Finish(job.Live);
}

}  // namespace handlers
