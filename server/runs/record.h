#pragma once
// A run as a resource: the record every invoke, stream and resume request makes when it
// is accepted, kept while the run goes on and after it ends, and the numbered events it
// sent, which a client that lost its stream reads again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace runs {

// The states of a run. A run starts "running"; it ends "done", "error" or "cancelled", or
// pauses "interrupted" until a person decides on the tool calls it waits for.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInterrupted = "interrupted";

// A tool call that waits for approval.
struct PendingCall {
  std::string ToolCallID;
  std::string Tool;
  core::JSON Args;
};

struct Record {
  std::string RunID;  // 32 hex digits
  std::string AgentID;
  std::string User;  // whose run it is; never shown
  std::string ThreadID;
  std::string Status{kRunning};
  std::string CreatedAt;   // RFC 3339, as traces write their times
  std::string FinishedAt;  // empty while the run goes on or waits
  int64_t CreatedNs = 0;   // wall clock at creation, for ordering
  std::vector<std::string> TraceIDs;
  std::optional<std::string> Response;
  std::optional<std::string> Error;
  std::vector<PendingCall> Pending;
  std::string Webhook;  // where the record is posted when the run ends; never shown
  std::optional<std::string> WebhookError;
  bool Resumable = false;  // its streams number their events and outlive their clients
  // What a paused run needs to go on (the loop's form of the interruption); null otherwise.
  core::JSON Paused;

  // done, error or cancelled: nothing more will happen to the run.
  bool Ended() const;
};

// The resource: "run_id", "agent_id", "thread_id", "status", "created_at", "finished_at",
// "trace_ids", "response", "error", "pending", and "webhook_error" when a delivery failed.
core::OrderedJSON ToJSON(const Record& r);

// Every field, for the stores.
core::JSON ToStoredJSON(const Record& r);
core::Result<Record> RecordFromStoredJSON(const core::JSON& v);

// One server-sent event of a run: its number (from 1), name and data (JSON text).
struct Event {
  int64_t Seq = 0;
  std::string Name;
  std::string Data;
};

// A new run id: 32 hex digits from the system's random source.
std::string NewRunID();

// The record of a run accepted now.
Record NewRecord(std::string agentID, std::string user, std::string threadID);

// The time now in the records' form.
std::string Now();

}  // namespace runs
