#pragma once
// How a run records spans and events: through a recorder attached to its context. Any
// layer may record (the model clients record each try of a call); the tracing subsystem
// implements the recorder.

#include <memory>
#include <string>

#include "core/context.h"
#include "core/json.h"

namespace core {

class SpanHandle {
 public:
  virtual ~SpanHandle() = default;
  // Closes the span and files it with its recorder.
  virtual void End() = 0;
  // Adds one metadata entry; gives the same span so calls chain.
  virtual SpanHandle& Set(const std::string& key, JSON value) = 0;
  // Marks the span as a detail (one try of a model call, say): it is always exported,
  // but a trace's JSON form shows it only when usage details are switched on.
  virtual SpanHandle& MarkDetail() { return *this; }
};

using SpanPtr = std::shared_ptr<SpanHandle>;

// Safe for use from many tasks at once.
class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;
  virtual void RecordEvent(const std::string& name, JSON metadata) = 0;
  virtual SpanPtr StartSpan(const std::string& name) = 0;
};

using TraceRecorderPtr = std::shared_ptr<TraceRecorder>;

inline const ContextKey<TraceRecorderPtr> traceRecorderKey;

inline Context WithTraceRecorder(const Context& ctx, TraceRecorderPtr recorder) {
  return ctx.WithValue(traceRecorderKey, std::move(recorder));
}

// The recorder attached to ctx, or nullptr.
inline TraceRecorderPtr TraceFromContext(const Context& ctx) {
  const TraceRecorderPtr* r = ctx.Value(traceRecorderKey);
  return r ? *r : nullptr;
}

}  // namespace core
