#pragma once
// The W3C trace context a caller sends in its "traceparent" header: which trace the
// request belongs to and which of the caller's spans it came from, so that the spans a
// run exports join the caller's trace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tracing {

struct TraceParent {
  std::string TraceID;       // 32 lowercase hexadecimal characters, not all zeros
  std::string ParentSpanID;  // 16 lowercase hexadecimal characters, not all zeros
  uint8_t Flags = 0;         // bit 0: the caller sampled the trace
};

// Reads a header value of version "00": "00-<trace id>-<parent id>-<flags>". Anything
// else (another version, upper-case or wrong-length hex, all-zero ids, extra text) gives
// nothing: a malformed header is ignored, never an error.
std::optional<TraceParent> ParseTraceparent(std::string_view header);

}  // namespace tracing
