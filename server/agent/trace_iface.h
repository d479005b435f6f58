#pragma once
// The run's recorder contract as the agent core names it (it lives in core, so that
// the model clients below the agent core can record too).

#include "core/trace_recorder.h"

namespace agent {

using core::SpanHandle;
using core::SpanPtr;
using core::TraceFromContext;
using core::TraceRecorder;
using core::TraceRecorderPtr;
using core::WithTraceRecorder;

}  // namespace agent
