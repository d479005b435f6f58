#include "tracing/hook.h"

#include "agent/trace_iface.h"
#include "core/text.h"

namespace tracing {

namespace {

std::string cut(const std::string& s) { return core::TruncateBytes(s, maxTracedTextBytes, "...(truncated)"); }

}  // namespace

std::shared_ptr<TracingHook> NewTracingHook() { return std::make_shared<TracingHook>(); }

agent::ModelCallResult TracingHook::WrapModelCall(const core::Context& ctx, const agent::Messages& messages,
                                                  const agent::ModelCallWrapFunc& next) {
  agent::TraceRecorderPtr recorder = agent::TraceFromContext(ctx);
  if (!recorder) return next(ctx, messages);

  agent::SpanPtr span = recorder->StartSpan("llm.call");
  span->Set("message_count", messages.size());

  agent::ModelCallResult result = next(ctx, messages);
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
  }
  span->End();
  return result;
}

agent::ToolCallResultOpt TracingHook::WrapToolCall(const core::Context& ctx, const agent::ToolCall& call,
                                                   const agent::ToolCallFunc& next) {
  agent::TraceRecorderPtr recorder = agent::TraceFromContext(ctx);
  if (!recorder) return next(ctx, call);

  agent::SpanPtr span = recorder->StartSpan("tool.call");
  span->Set("tool_name", call.Name).Set("tool_call_id", call.ID).Set("tool_args", call.Args);

  agent::ToolCallResultOpt result = next(ctx, call);
  if (!result) {
    span->Set("error", result.error().Text());
  } else if (result->has_value()) {
    const agent::ToolResult& r = **result;
    span->Set("output_length", r.Output.size());
    span->Set("output", cut(r.Output));
    if (!r.Error.empty()) span->Set("tool_error", r.Error);
  }
  span->End();
  return result;
}

}  // namespace tracing
