/*
 * Parses a version-00 traceparent header by fixed offsets. It requires lowercase hex and ids that
 * are not all zeros, and decodes the two flag digits into one byte.
 */
#include "tracing/traceparent.h"

namespace tracing {

namespace {

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// Only called on characters lowerHex accepted, so 'a' to 'f' map to 10 to 15.
int hexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::optional<TraceParent> ParseTraceparent(std::string_view header) {
  // "00-" + 32 + "-" + 16 + "-" + 2: exactly 55 bytes for version 00.
  if (header.size() != 55 || header[2] != '-' || header[35] != '-' || header[52] != '-') return std::nullopt;
  std::string_view version = header.substr(0, 2), traceID = header.substr(3, 32), spanID = header.substr(36, 16),
                   flags = header.substr(53, 2);
  if (version != "00") return std::nullopt;
  if (!lowerHex(traceID) || !lowerHex(spanID) || !lowerHex(flags)) return std::nullopt;
  if (allZeros(traceID) || allZeros(spanID)) return std::nullopt;
  return TraceParent{std::string(traceID), std::string(spanID),
                     static_cast<uint8_t>(hexDigit(flags[0]) * 16 + hexDigit(flags[1]))};
}

}  // namespace tracing
