#pragma once
// The server-sent form of a run's events: the loop's events as streams send them (name
// and JSON data), and the last event of a run ("done", "error" or "interrupt").

#include <optional>
#include <string>

#include "agent/types.h"
#include "runs/record.h"

namespace runs {

// The data of a loop event as the stream sends it; nothing for events streams drop.
std::optional<core::JSON> EventData(const agent::StreamEvent& ev);

// {"run_id", "pending"}: the "interrupt" event of a run that waits for approval.
core::OrderedJSON InterruptData(const Record& r);

}  // namespace runs
