#pragma once
// The "tracing" hook: records every model call ("llm.call") and tool call ("tool.call")
// of a run as a span in the trace its context carries. Without a trace it only passes
// the calls on. A model call's span also keeps who answered, the tokens it used and, when
// the model is priced, its cost (the trace shows them only when asked to). Its only
// state is the prices, fixed when it is made, so one value may serve every agent.

#include <memory>
#include <string>
#include <vector>

#include "agent/hook.h"
#include "agent/trace_iface.h"
#include "tracing/pricing.h"

namespace tracing {

class TracingHook : public agent::BaseHook {
 public:
  TracingHook() = default;
  explicit TracingHook(Pricing prices) : prices_(std::move(prices)) {}

  std::string Name() const override { return "tracing"; }
  std::vector<std::string> Phases() const override { return {"wrap_model_call", "wrap_tool_call"}; }
  agent::ModelCallResult WrapModelCall(const core::Context& ctx, const agent::Messages& messages,
                                       const agent::ModelCallWrapFunc& next) override;
  agent::ToolCallResultOpt WrapToolCall(const core::Context& ctx, const agent::ToolCall& call,
                                        const agent::ToolCallFunc& next) override;

 private:
  void recordUsage(agent::SpanHandle& span, const llm::Response& resp) const;
  const Pricing prices_;
};

std::shared_ptr<TracingHook> NewTracingHook();
std::shared_ptr<TracingHook> NewTracingHook(Pricing prices);

// How many bytes of a model answer or tool output a span keeps.
inline constexpr size_t maxTracedTextBytes = 500;

}  // namespace tracing
