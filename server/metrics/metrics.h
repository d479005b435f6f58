#pragma once
// The process's measurements, kept in one registry and written in the Prometheus text
// format for GET /metrics. Every layer records through the functions below; each
// metric's labels are fixed here, and their values must never carry user names, thread
// ids or other free text: callers pass route patterns, agent ids, configured provider and
// model names, and the names of tools that the agent offers ("unknown" for the rest).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

// One HTTP request answered, by the route pattern that took it ("/agents/{id}/invoke").
void HTTPRequest(std::string_view route, int status, double seconds);

// Runs: started and finished by agent; outcome is "ok", "error" or "cancelled".
void RunStarted(std::string_view agent);
void RunFinished(std::string_view agent, std::string_view outcome, double seconds);
// Runs going on now (+1 when one starts, -1 when it ends).
void RunsInProgress(int delta);

// One model call (one try of it) by configured provider and model; outcome is "ok" or
// "error". ttftSeconds: time to the first streamed content, when some came.
void ModelCall(std::string_view provider, std::string_view model, std::string_view outcome, double seconds,
               std::optional<double> ttftSeconds);
void ModelTokens(std::string_view provider, std::string_view model, int64_t input, int64_t output);
// A failed model call tried again.
void ModelRetry(std::string_view provider);

// One tool call; tool is a name the agent offers or "unknown"; outcome "ok" or "error".
void ToolCall(std::string_view tool, std::string_view outcome, double seconds);

// Event streams open now (+1 / -1).
void EventStreamsOpen(int delta);

// A container launch; outcome "ok", "adopted" or "error".
void ContainerLaunch(std::string_view outcome);

// Spans handed to the trace exporter's queue and sent, or dropped (queue full, collector
// unreachable).
void ExportedSpans(int64_t n);
void DroppedSpans(int64_t n);

// Every metric in the Prometheus text exposition format.
std::string Text();

}  // namespace metrics
