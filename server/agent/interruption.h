#pragma once
// A run paused for approval: the model asked for tools that a person must approve first
// (the agent's "interrupt_on"). The calls of that answer that needed no approval have
// run; their results wait here with the others' places kept, so that when the run goes
// on every result reaches the model in the order of the calls. The form is plain JSON so
// a paused run outlives the process when runs are stored.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/thread.h"
#include "agent/types.h"
#include "core/error.h"
#include "core/json.h"

namespace agent {

struct Interruption {
  std::vector<ToolCall> Calls;                     // every call of the answer, in order
  std::vector<std::optional<ToolResult>> Results;  // one per call: what ran; nothing for the waiting
  int ModelCalls = 0;                              // model calls the run had made

  // The positions of the calls that wait for a decision.
  std::vector<size_t> Waiting() const;
};

// What a person decided about one waiting call: "approve" (run as asked), "edit" (run
// with Args) or "reject" (the model hears that the call was declined, with Message).
struct Decision {
  std::string Kind = "approve";
  JSON Args;  // edit: the arguments to run with
  std::string Message;
};

// Decisions by tool call id.
using Decisions = std::map<std::string, Decision>;

JSON ToJSON(const Interruption& p);
core::Result<Interruption> InterruptionFromJSON(const JSON& v);

// Whether the thread still ends with the answer the run paused on.
bool EndsWithPausedAnswer(const AgentState& state, const Interruption& paused);

// Ends a paused run without going on: the thread gets the result of every call of the
// paused answer in call order, the waiting ones declined with reason, so it stays a
// conversation a model accepts.
core::Result<> ClosePaused(const core::Context& ctx, ThreadStore& store, const ThreadKey& key,
                           const Interruption& paused, const std::string& reason);

// The tool result a rejected call gets.
std::string DeclinedOutput(const Decision& d);

}  // namespace agent
