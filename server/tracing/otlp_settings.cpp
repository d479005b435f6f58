// Reading the exporter's settings from the standard OTLP environment variables.

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "tracing/exporter.h"

namespace tracing {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XY escapes into single bytes and passes other characters through; e.g. "a%20b" gives "a
// b", while "a%2" or "%zz" fails with the escape's byte offset.
core::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // i + 2 < size holds exactly when both hex digits exist.
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1, lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return core::Fail(fmt::format("bad escape at byte {}", i));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool httpURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Wraps std::getenv so an unset variable yields nothing while a set but empty one yields an empty
// string.
LookupEnv processEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

}  // namespace

core::Result<std::vector<core::http::Header>> ParseOTLPHeaders(std::string_view text) {
  std::vector<core::http::Header> out;
  // Each pass cuts one comma-separated entry off the front; blank entries, as in "a=1,,b=2" or
  // after a trailing comma, are skipped.
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    std::string_view key = trim(entry.substr(0, eq));
    // An entry needs an equals sign and a non-blank key; the value may be empty, so "k=" gives
    // header k with an empty value.
    if (eq == std::string_view::npos || key.empty())
      return core::Fail("header entry " + core::Quote(entry) + " is not key=value");
    auto value = percentDecode(trim(entry.substr(eq + 1)));
    if (!value) return core::Fail(core::Errorf("header {}: {}", core::Quote(key), value.error()));
    // Splitting at the first "=" leaves later ones in the value, e.g. "auth=a=b" gives value
    // "a=b".
    out.push_back({std::string(key), std::move(*value)});
  }
  return out;
}

core::Result<std::optional<OTLPSettings>> OTLPSettingsFromEnv(const LookupEnv& lookup) {
  const LookupEnv env = lookup ? lookup : processEnv();
  OTLPSettings s;
  std::optional<std::string> full = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"),
                             base = env("OTEL_EXPORTER_OTLP_ENDPOINT");
  // The traces-specific endpoint wins and is used unchanged; an empty value counts as unset, as it
  // does for the base.
  if (full && !full->empty()) {
    s.URL = *full;
  } else if (base && !base->empty()) {
    std::string_view b = *base;
    while (b.ends_with('/')) b.remove_suffix(1);
    s.URL = std::string(b) + "/v1/traces";
  } else {
    // No endpoint means tracing is off: success with no settings rather than an error.
    return std::optional<OTLPSettings>();
  }
  if (!httpURL(s.URL)) return core::Fail("OTLP endpoint " + core::Quote(s.URL) + ": not an http or https URL");
  if (std::optional<std::string> h = env("OTEL_EXPORTER_OTLP_HEADERS")) {
    auto headers = ParseOTLPHeaders(*h);
    if (!headers) return core::Fail(core::Errorf("OTEL_EXPORTER_OTLP_HEADERS: {}", headers.error()));
    s.Headers = std::move(*headers);
  }
  if (std::optional<std::string> name = env("OTEL_SERVICE_NAME"); name && !name->empty()) s.ServiceName = *name;
  return std::optional<OTLPSettings>(std::move(s));
}

}  // namespace tracing
