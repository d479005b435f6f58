#pragma once
// How a run records spans and events: through a recorder attached to its context.

#include <memory>
#include <string>

#include "core/context.h"
#include "core/json.h"

namespace agent {

class SpanHandle {
 public:
  virtual ~SpanHandle() = default;
  // Closes the span and files it with its recorder.
  virtual void End() = 0;
  // Adds one metadata entry; gives the same span so calls chain.
  virtual SpanHandle& Set(const std::string& key, core::JSON value) = 0;
};

using SpanPtr = std::shared_ptr<SpanHandle>;

// Safe for use from many tasks at once.
class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;
  virtual void RecordEvent(const std::string& name, core::JSON metadata) = 0;
  virtual SpanPtr StartSpan(const std::string& name) = 0;
};

using TraceRecorderPtr = std::shared_ptr<TraceRecorder>;

inline const core::ContextKey<TraceRecorderPtr> traceRecorderKey;

inline core::Context WithTraceRecorder(const core::Context& ctx, TraceRecorderPtr recorder) {
  return ctx.WithValue(traceRecorderKey, std::move(recorder));
}

// The recorder attached to ctx, or nullptr.
inline TraceRecorderPtr TraceFromContext(const core::Context& ctx) {
  const TraceRecorderPtr* r = ctx.Value(traceRecorderKey);
  return r ? *r : nullptr;
}

}  // namespace agent
