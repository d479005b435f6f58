#pragma once
// One accepted run as the handlers carry it out: the agent, the run's live record and
// trace, what it starts from, and how it ends — the trace finished and kept, the record's
// status, the run's last event ("done", "error" or "interrupt").

#include <chrono>
#include <memory>
#include <optional>

#include "agent/interruption.h"
#include "agent/loop.h"
#include "runs/live_run.h"
#include "runs/manager.h"
#include "sse/writer.h"
#include "tracing/trace.h"

namespace handlers {

struct RunJob {
  agent::AgentPtr Agent;
  runs::LiveRunPtr Live;
  tracing::TracePtr Trace;
  agent::ThreadKey Thread;
  agent::Messages Messages;                   // what a new run adds to the thread
  std::optional<agent::Interruption> Paused;  // or the paused run it goes on with
  agent::Decisions Decisions;
  // The trace ends as a stream's (its error in the plain text form) rather than an invoke's.
  bool Streamed = false;
  // The loop's events are kept for followers; without, only the last event is.
  bool KeepProgress = true;
  std::shared_ptr<void> Slot;  // a concurrent-run slot, held until the run ends
  std::chrono::steady_clock::time_point Accepted = std::chrono::steady_clock::now();
};

// The invoke reply: the thread's final state, or the call a paused run waits for.
core::OrderedJSON invokeReply(const agent::RunResult& run, const std::string& traceID);

// "/agents/{agent_id}/runs/{run_id}", escaped for a header
std::string runPath(const std::string& agentID, const std::string& runID);

// Sends the run's events numbered above after on the stream, following the run until it
// ends or pauses or the client goes; withIDs writes each event's number as its id.
void sendRunEvents(sse::Writer& sw, const core::Context& ctx, runs::Manager& runs, const std::string& runID,
                   int64_t after, bool withIDs);

}  // namespace handlers
