/*
 * Saves and restores a paused run as JSON, reports which calls still wait, and closes a pause by
 * answering every call. ClosePaused takes the thread's turn, loads the thread, checks that it
 * still ends with the paused answer, appends one tool message per call in call order and saves.
 */
#include "agent/interruption.h"

namespace agent {

// A call waits when its slot is empty or lies past the end of Results, so a short Results list
// counts the whole tail as waiting.
std::vector<size_t> Interruption::Waiting() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < Calls.size(); ++i)
    if (i >= Results.size() || !Results[i]) out.push_back(i);
  return out;
}

JSON ToJSON(const Interruption& p) {
  JSON calls = JSON::array();
  for (size_t i = 0; i < p.Calls.size(); ++i) {
    const ToolCall& c = p.Calls[i];
    JSON item{{"id", c.ID}, {"name", c.Name}, {"args", c.Args}};
    // Only calls that ran get a "result" key. When read back, a missing key marks the call as
    // waiting.
    if (i < p.Results.size() && p.Results[i])
      item["result"] = JSON{{"output", p.Results[i]->Output}, {"error", p.Results[i]->Error}};
    calls.push_back(std::move(item));
  }
  return JSON{{"calls", std::move(calls)}, {"model_calls", p.ModelCalls}};
}

core::Result<Interruption> InterruptionFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail("paused run: not an object");
  Interruption p;
  // The JSON library throws on a missing "calls" key or a value of the wrong type, and the error
  // text of that exception is returned.
  try {
    p.ModelCalls = v.value("model_calls", 0);
    for (const auto& item : v.at("calls")) {
      ToolCall c{item.value("id", ""), item.value("name", ""), item.value("args", JSON()), ""};
      std::optional<ToolResult> result;
      // A "result" that is present but not an object is read as nothing, so that call counts as
      // waiting.
      if (auto it = item.find("result"); it != item.end() && it->is_object())
        result = ToolResult{c.ID, c.Name, it->value("output", ""), it->value("error", "")};
      p.Calls.push_back(std::move(c));
      p.Results.push_back(std::move(result));
    }
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("paused run: {}", e.what()));
  }
  return p;
}

bool EndsWithPausedAnswer(const AgentState& state, const Interruption& paused) {
  if (state.Messages.empty()) return false;
  const Message& last = state.Messages.back();
  // The counts must match and the ids must be equal in order. Names and arguments are not
  // compared.
  if (last.Role != "assistant" || last.ToolCalls.size() != paused.Calls.size()) return false;
  for (size_t i = 0; i < last.ToolCalls.size(); ++i)
    if (last.ToolCalls[i].ID != paused.Calls[i].ID) return false;
  return true;
}

core::Result<> ClosePaused(const core::Context& ctx, ThreadStore& store, const ThreadKey& key,
                           const Interruption& paused, const std::string& reason) {
  // The turn is held through loading and saving, so no run on the same thread can interleave its
  // messages.
  auto turn = store.Acquire(ctx, key);
  if (!turn) return core::Fail(turn.error());
  auto state = store.LoadOrCreate(ctx, key);
  if (!state) return core::Fail(core::Errorf("loading thread: {}", state.error()));
  // This returns success without saving anything. A second close, or a close after the run
  // resumed, has no effect.
  if (!EndsWithPausedAnswer(**state, paused)) return {};  // nothing of the pause left to answer
  const Decision declined{"reject", JSON(), reason};
  for (size_t i = 0; i < paused.Calls.size(); ++i) {
    const ToolCall& call = paused.Calls[i];
    if (i < paused.Results.size() && paused.Results[i])
      (*state)->Messages.push_back(ToolMsg(call.ID, call.Name, paused.Results[i]->Output));
    else
      (*state)->Messages.push_back(ToolMsg(call.ID, call.Name, DeclinedOutput(declined)));
  }
  return store.Save(ctx, key, *state);
}

std::string DeclinedOutput(const Decision& d) {
  std::string out = "The user declined this tool call.";
  // For example, the message "too risky" gives "The user declined this tool call. too risky".
  if (!d.Message.empty()) out += " " + d.Message;
  return out;
}

}  // namespace agent
