/*
 * Turns loop events into the JSON data streams send. Model start and end carry only event and
 * name. Model text pieces and tool start and end also carry data, which is null when absent, and
 * tool events add the run id. Any other event yields nothing, so callers drop it.
 */
#include "runs/events.h"

namespace runs {

std::optional<core::JSON> EventData(const agent::StreamEvent& ev) {
  const std::string& e = ev.Event;
  if (e == "on_chat_model_start" || e == "on_chat_model_end") return core::JSON{{"event", e}, {"name", ev.Name}};
  if (e == "on_chat_model_stream")
    return core::JSON{{"data", ev.Data.value_or(nullptr)}, {"event", e}, {"name", ev.Name}};
  if (e == "on_tool_start" || e == "on_tool_end")
    return core::JSON{{"data", ev.Data.value_or(nullptr)}, {"event", e}, {"name", ev.Name}, {"run_id", ev.RunID}};
  return std::nullopt;
}

core::OrderedJSON InterruptData(const Record& r) {
  // Takes the pending array from ToJSON, so the interrupt event and the run resource show waiting
  // calls in one shape.
  return core::OrderedJSON{{"run_id", r.RunID}, {"pending", ToJSON(r)["pending"]}};
}

}  // namespace runs
