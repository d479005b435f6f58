/*
 * Turns a finished Trace into OTLP JSON spans: a new root span for the run, one child per llm.call
 * and tool.call span, and each detail llm.try span under the model call whose time range holds it.
 * otlpSpan gathers one span's ids, times, typed attributes and error before JSON() writes it. The
 * attribute helpers map Metadata and Usage keys onto gen_ai.* and varnd.* names. OTLPRequestBody
 * then wraps a batch of these spans in one resource and one scope.
 */
#include "tracing/otlp.h"

#include <chrono>
#include <optional>

namespace tracing {

namespace {

// OTLP times are nanoseconds since the Unix epoch, written as decimal text.
std::string unixNanos(TimePoint t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// One span being put into its OTLP form.
struct otlpSpan {
  std::string TraceID, SpanID, ParentSpanID, Name;
  int Kind = kSpanKindInternal;
  TimePoint Start, End;
  core::OrderedJSON Attributes = core::OrderedJSON::array();
  std::optional<std::string> Error;

  // Scalars keep their type (integers go as decimal text, as the JSON mapping wants);
  // lists and objects go as their JSON text. Null values are left out.
  void Add(const std::string& key, const core::JSON& v) {
    core::OrderedJSON value = core::OrderedJSON::object();
    if (v.is_null()) return;
    // Integers are tested before the general number case so they get intValue, and unsigned ones
    // are read as uint64_t so large values keep their digits; e.g. 42 gives {"intValue":"42"} and
    // 0.5 gives {"doubleValue":0.5}.
    if (v.is_string())
      value["stringValue"] = v.get<std::string>();
    else if (v.is_boolean())
      value["boolValue"] = v.get<bool>();
    else if (v.is_number_integer())
      value["intValue"] = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    else if (v.is_number())
      value["doubleValue"] = v.get<double>();
    else
      value["stringValue"] = core::Dump(v);
    Attributes.push_back(core::OrderedJSON{{"key", key}, {"value", std::move(value)}});
  }
  // The entry `from` of a metadata object, when there is one, under `key`.
  void AddFrom(const core::JSON& obj, const char* from, const std::string& key) {
    if (!obj.is_object()) return;
    // A missing key adds nothing, so an attribute appears only when the span recorded it.
    if (auto it = obj.find(from); it != obj.end()) Add(key, *it);
  }

  core::OrderedJSON JSON() const {
    core::OrderedJSON j = core::OrderedJSON::object();
    j["traceId"] = TraceID;
    j["spanId"] = SpanID;
    if (!ParentSpanID.empty()) j["parentSpanId"] = ParentSpanID;
    j["name"] = Name;
    j["kind"] = Kind;
    j["startTimeUnixNano"] = unixNanos(Start);
    // An end earlier than the start is clamped to the start, so no span gets a negative duration;
    // e.g. start 5s and end 4s writes 5s for both.
    j["endTimeUnixNano"] = unixNanos(End < Start ? Start : End);
    j["attributes"] = Attributes;
    // Status code 2 marks an error and carries its message; otherwise 1, ok.
    j["status"] = Error ? core::OrderedJSON{{"code", 2}, {"message", *Error}} : core::OrderedJSON{{"code", 1}};
    return j;
  }
};

std::optional<std::string> text(const core::JSON& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // An empty or non-string entry counts as absent, so it never marks a span as failed.
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

otlpSpan rootSpan(const Trace& t, const std::optional<UsageTotal>& usage) {
  otlpSpan r;
  // With a remote parent the root joins that trace id and hangs under its span; the run's own
  // TraceID still goes out as varnd.trace_id.
  r.TraceID = t.RemoteParent ? t.RemoteParent->TraceID : t.TraceID;
  r.SpanID = NewSpanID();
  if (t.RemoteParent) r.ParentSpanID = t.RemoteParent->ParentSpanID;
  r.Name = "agent.run";
  r.Kind = kSpanKindServer;
  r.Start = t.StartTime;
  r.End = t.EndTime;
  r.Add("varnd.trace_id", t.TraceID);
  r.Add("varnd.agent_id", t.AgentID);
  r.Add("varnd.thread_id", t.ThreadID);
  r.Add("varnd.method", t.Method);
  if (!t.Model.empty()) r.Add("gen_ai.request.model", t.Model);
  if (usage) {
    r.Add("gen_ai.usage.input_tokens", usage->InputTokens);
    r.Add("gen_ai.usage.output_tokens", usage->OutputTokens);
    if (usage->CostUSD) r.Add("varnd.cost_usd", *usage->CostUSD);
  }
  if (!t.Error.empty()) r.Error = t.Error;
  return r;
}

void modelCallAttributes(otlpSpan& o, const Span& s, const Trace& t) {
  o.AddFrom(s.Usage, "provider", "gen_ai.system");
  // The request model comes from the trace and the response model from the call's usage, so both
  // are kept.
  if (!t.Model.empty()) o.Add("gen_ai.request.model", t.Model);
  o.AddFrom(s.Usage, "model", "gen_ai.response.model");
  o.AddFrom(s.Usage, "input_tokens", "gen_ai.usage.input_tokens");
  o.AddFrom(s.Usage, "output_tokens", "gen_ai.usage.output_tokens");
  o.AddFrom(s.Usage, "cache_read_tokens", "varnd.usage.cache_read_tokens");
  o.AddFrom(s.Usage, "cache_creation_tokens", "varnd.usage.cache_creation_tokens");
  o.AddFrom(s.Usage, "cost_usd", "varnd.cost_usd");
  o.AddFrom(s.Metadata, "message_count", "varnd.message_count");
  o.AddFrom(s.Metadata, "tool_calls_count", "varnd.tool_calls_count");
  o.Error = text(s.Metadata, "error");
}

void toolCallAttributes(otlpSpan& o, const Span& s) {
  o.AddFrom(s.Metadata, "tool_name", "gen_ai.tool.name");
  o.AddFrom(s.Metadata, "tool_call_id", "gen_ai.tool.call.id");
  o.AddFrom(s.Metadata, "output_length", "varnd.output_length");
  o.Error = text(s.Metadata, "error");
  // A failure of the call wins; the tool's own error text is used only when there is none.
  if (!o.Error) o.Error = text(s.Metadata, "tool_error");
}

void modelTryAttributes(otlpSpan& o, const Span& s) {
  o.AddFrom(s.Metadata, "provider", "gen_ai.system");
  o.AddFrom(s.Metadata, "model", "gen_ai.request.model");
  o.AddFrom(s.Metadata, "attempt", "varnd.attempt");
  o.AddFrom(s.Metadata, "outcome", "varnd.outcome");
  o.AddFrom(s.Metadata, "status", "http.response.status_code");
  o.Error = text(s.Metadata, "error");
  std::optional<std::string> outcome = text(s.Metadata, "outcome");
  // A try with no error text but an outcome other than "ok" still counts as failed, with the
  // outcome as its message.
  if (!o.Error && outcome && *outcome != "ok") o.Error = *outcome;
}

// The model call whose time range holds the try, the tightest when calls nest.
const otlpSpan* enclosingCall(const std::vector<otlpSpan>& calls, const Span& s) {
  const otlpSpan* best = nullptr;
  for (const otlpSpan& c : calls)
    if (c.Start <= s.StartTime && s.EndTime <= c.End && (!best || c.End - c.Start < best->End - best->Start)) best = &c;
  return best;
}

}  // namespace

std::string NewSpanID() {
  for (;;) {
    // An all-zero span id is invalid in OTLP, so such a draw is retried.
    std::string id = generateID().substr(0, 16);
    if (id.find_first_not_of('0') != std::string::npos) return id;
  }
}

std::vector<core::OrderedJSON> OTLPSpans(const Trace& t) {
  const std::vector<Span> spans = t.Spans();
  otlpSpan root = rootSpan(t, SumUsage(spans));

  std::vector<otlpSpan> calls, others;
  auto child = [&](const Span& s, const std::string& parent) {
    otlpSpan o;
    o.TraceID = root.TraceID;
    o.SpanID = NewSpanID();
    o.ParentSpanID = parent;
    o.Name = s.Name;
    o.Start = s.StartTime;
    o.End = s.EndTime;
    return o;
  };
  for (const Span& s : spans) {
    // The first pass takes only top-level spans so every model call exists before the tries look
    // for their enclosing one.
    if (s.Detail) continue;
    if (s.Name == "llm.call") {
      calls.push_back(child(s, root.SpanID));
      modelCallAttributes(calls.back(), s, t);
    } else if (s.Name == "tool.call") {
      others.push_back(child(s, root.SpanID));
      toolCallAttributes(others.back(), s);
    }
  }
  for (const Span& s : spans) {
    if (!s.Detail || s.Name != "llm.try") continue;
    const otlpSpan* call = enclosingCall(calls, s);
    others.push_back(child(s, call ? call->SpanID : root.SpanID));
    modelTryAttributes(others.back(), s);
  }

  std::vector<core::OrderedJSON> out;
  out.reserve(1 + calls.size() + others.size());
  // Order is root, then model calls, then tool calls, then tries.
  out.push_back(root.JSON());
  for (const otlpSpan& o : calls) out.push_back(o.JSON());
  for (const otlpSpan& o : others) out.push_back(o.JSON());
  return out;
}

core::OrderedJSON OTLPRequestBody(std::vector<core::OrderedJSON> spans, const std::string& serviceName) {
  // Every span of the batch shares one resource carrying service.name and one scope named varnd.
  core::OrderedJSON resource = {
      {"attributes", core::OrderedJSON::array({{{"key", "service.name"}, {"value", {{"stringValue", serviceName}}}}})}};
  core::OrderedJSON scopeSpans = {{"scope", {{"name", "varnd"}}}, {"spans", std::move(spans)}};
  return {{"resourceSpans",
           core::OrderedJSON::array({{{"resource", std::move(resource)},
                                      {"scopeSpans", core::OrderedJSON::array({std::move(scopeSpans)})}}})}};
}

}  // namespace tracing
