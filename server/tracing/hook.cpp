/*
 * Implements the tracing hook's two wrappers. Each looks up the trace recorder in the call's
 * context, opens a span, runs the next step of the chain, records the outcome on the span, ends it
 * and returns the result unchanged. Model-call spans also get provider, model, token counts and
 * cost through recordUsage, which only acts when the span is this package's SpanRecorder.
 */
#include "tracing/hook.h"

#include "agent/trace_iface.h"
#include "core/text.h"
#include "tracing/trace.h"

namespace tracing {

namespace {

// Caps stored answer and output text with core::TruncateBytes at maxTracedTextBytes, marking a cut
// with "...(truncated)".
std::string cut(const std::string& s) { return core::TruncateBytes(s, maxTracedTextBytes, "...(truncated)"); }

}  // namespace

std::shared_ptr<TracingHook> NewTracingHook() { return std::make_shared<TracingHook>(); }
std::shared_ptr<TracingHook> NewTracingHook(Pricing prices) { return std::make_shared<TracingHook>(std::move(prices)); }

// Usage goes beside the metadata, where only a trace of this package keeps it; another
// recorder gets the span exactly as before.
void TracingHook::recordUsage(agent::SpanHandle& span, const llm::Response& resp) const {
  // Other SpanHandle implementations have no usage slot, so a failed cast just skips usage.
  auto* recorder = dynamic_cast<SpanRecorder*>(&span);
  if (!recorder) return;
  if (!resp.Provider.empty()) recorder->SetUsage("provider", resp.Provider);
  if (!resp.Model.empty()) recorder->SetUsage("model", resp.Model);
  // Without usage figures no tokens or cost are set, though provider and model already are.
  if (!resp.Usage) return;
  const llm::TokenUsage& u = *resp.Usage;
  recorder->SetUsage("input_tokens", u.Input).SetUsage("output_tokens", u.Output);
  if (u.CacheRead) recorder->SetUsage("cache_read_tokens", *u.CacheRead);
  if (u.CacheCreation) recorder->SetUsage("cache_creation_tokens", *u.CacheCreation);
  // Cost is added only when prices_ has an entry for this provider and model.
  if (std::optional<Price> price = FindPrice(prices_, resp.Provider, resp.Model))
    recorder->SetUsage("cost_usd", CostUSD(*price, u));
}

agent::ModelCallResult TracingHook::WrapModelCall(const core::Context& ctx, const agent::Messages& messages,
                                                  const agent::ModelCallWrapFunc& next) {
  agent::TraceRecorderPtr recorder = agent::TraceFromContext(ctx);
  if (!recorder) return next(ctx, messages);

  agent::SpanPtr span = recorder->StartSpan("llm.call");
  span->Set("message_count", messages.size());

  agent::ModelCallResult result = next(ctx, messages);
  // A failed call records its error text; a success holding no response adds nothing more, yet the
  // span still ends.
  if (!result) {
    span->Set("error", result.error().Text());
  } else if (result->has_value()) {
    const llm::Response& resp = **result;
    span->Set("content_length", resp.Content.size());
    span->Set("tool_calls_count", resp.ToolCalls.size());
    span->Set("content", cut(resp.Content));
    if (!resp.ToolCalls.empty()) {
      core::JSON names = core::JSON::array();
      for (const auto& tc : resp.ToolCalls) names.push_back(tc.Name);
      span->Set("tool_calls", std::move(names));
    }
    recordUsage(*span, resp);
  }
  span->End();
  return result;
}

agent::ToolCallResultOpt TracingHook::WrapToolCall(const core::Context& ctx, const agent::ToolCall& call,
                                                   const agent::ToolCallFunc& next) {
  agent::TraceRecorderPtr recorder = agent::TraceFromContext(ctx);
  if (!recorder) return next(ctx, call);

  agent::SpanPtr span = recorder->StartSpan("tool.call");
  // Arguments are recorded whole; only the output is shortened.
  span->Set("tool_name", call.Name).Set("tool_call_id", call.ID).Set("tool_args", call.Args);

  agent::ToolCallResultOpt result = next(ctx, call);
  if (!result) {
    span->Set("error", result.error().Text());
  } else if (result->has_value()) {
    const agent::ToolResult& r = **result;
    span->Set("output_length", r.Output.size());
    span->Set("output", cut(r.Output));
    // The tool's own error text is kept apart from a failure of the call itself, which goes under
    // "error".
    if (!r.Error.empty()) span->Set("tool_error", r.Error);
  }
  span->End();
  return result;
}

}  // namespace tracing
