#pragma once
// A finished trace in the OTLP/HTTP JSON form that trace collectors take: one root span
// for the run (joined to the caller's trace when the request carried one), a child for
// each model call and tool call, and each try of a model call under the call it belongs
// to. Other spans of the trace (hook steps, events) are not exported.

#include <string>
#include <vector>

#include "core/json.h"
#include "tracing/trace.h"

namespace tracing {

// OTLP span kinds used here.
inline constexpr int kSpanKindInternal = 1;
inline constexpr int kSpanKindServer = 2;

// The exported spans of a trace, each in its OTLP JSON form, the root first.
std::vector<core::OrderedJSON> OTLPSpans(const Trace& t);

// The body of one export request: the spans under one resource (service.name) and one
// instrumentation scope ("varnd").
core::OrderedJSON OTLPRequestBody(std::vector<core::OrderedJSON> spans, const std::string& serviceName);

// 16 lowercase hexadecimal characters, never all zeros.
std::string NewSpanID();

}  // namespace tracing
