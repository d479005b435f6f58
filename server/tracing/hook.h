#pragma once
// The "tracing" hook: records every model call ("llm.call") and tool call ("tool.call")
// of a run as a span in the trace its context carries. Without a trace it only passes
// the calls on. It holds no state, so one value may serve every agent.

#include <memory>
#include <string>
#include <vector>

#include "agent/hook.h"

namespace tracing {

class TracingHook : public agent::BaseHook {
 public:
  std::string Name() const override { return "tracing"; }
  std::vector<std::string> Phases() const override { return {"wrap_model_call", "wrap_tool_call"}; }
  agent::ModelCallResult WrapModelCall(const core::Context& ctx, const agent::Messages& messages,
                                       const agent::ModelCallWrapFunc& next) override;
  agent::ToolCallResultOpt WrapToolCall(const core::Context& ctx, const agent::ToolCall& call,
                                        const agent::ToolCallFunc& next) override;
};

std::shared_ptr<TracingHook> NewTracingHook();

// How many bytes of a model answer or tool output a span keeps.
inline constexpr size_t maxTracedTextBytes = 500;

}  // namespace tracing
