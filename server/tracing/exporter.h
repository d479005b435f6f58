#pragma once
// Sending finished traces to a trace collector over OTLP/HTTP with JSON bodies. Export
// only converts the trace and queues its spans; one background thread sends them in
// batches. The queue is bounded: spans past it are dropped and counted, and so are the
// spans of a batch that the collector did not take. A slow, stuck or missing collector
// therefore costs a run nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "tracing/trace.h"

namespace tracing {

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Hands over a finished trace. Never blocks on the collector; safe from many threads.
  virtual void Export(TracePtr trace) = 0;
  // Sends what is queued, within ctx, and stops the exporter (later Exports are
  // dropped). Fails when spans were left unsent, with ctx's reason when it ended first.
  virtual core::Result<> Shutdown(const core::Context& ctx) = 0;
};

using ExporterPtr = std::shared_ptr<Exporter>;

struct OTLPSettings {
  std::string URL;  // where spans are posted, ".../v1/traces"
  std::vector<core::http::Header> Headers;
  std::string ServiceName = "varnd";
  size_t MaxQueuedSpans = 2048;
  size_t MaxBatchSpans = 512;
  // A batch smaller than MaxBatchSpans goes when it has waited this long.
  std::chrono::milliseconds BatchDelay{1000};
  // Limit for one export request.
  std::chrono::milliseconds Timeout{10000};
  // The process-wide client when null.
  core::http::Client* Client = nullptr;
};

// The value of an environment variable, or nothing when it is unset.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// Settings from OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (the URL as is) or else
// OTEL_EXPORTER_OTLP_ENDPOINT (a base URL that gets "/v1/traces"),
// OTEL_EXPORTER_OTLP_HEADERS ("k=v,k2=v2" with URL-encoded values) and OTEL_SERVICE_NAME
// (default "varnd"). Nothing when no endpoint is set; an error for a URL that is not
// http(s) or a header list that does not read. lookup defaults to the process's
// environment.
core::Result<std::optional<OTLPSettings>> OTLPSettingsFromEnv(const LookupEnv& lookup = nullptr);

// The header list of OTEL_EXPORTER_OTLP_HEADERS: entries split at ",", blanks around
// keys and values trimmed, values percent-decoded, empty entries skipped.
core::Result<std::vector<core::http::Header>> ParseOTLPHeaders(std::string_view text);

// Starts the sending thread; it lives until Shutdown or the exporter's destruction
// (which drops what is still queued).
std::unique_ptr<Exporter> NewOTLPExporter(OTLPSettings settings);

}  // namespace tracing
