#pragma once
// Hooks wrap the run loop at four phases: once before the run, before each model
// request, around each model call and around each tool call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "core/context.h"
#include "llm/client.h"

namespace agent {

// The rest of a chain, as a hook's wrapper sees it. A result may hold neither an answer
// nor an error (an empty optional): the loop then calls the rest itself.
using ModelCallResult = core::Result<std::optional<llm::Response>>;
using ToolCallResultOpt = core::Result<std::optional<ToolResult>>;
using ModelCallWrapFunc = std::function<ModelCallResult(const core::Context&, const Messages&)>;
using ToolCallFunc = std::function<ToolCallResultOpt(const core::Context&, const ToolCall&)>;

class Hook {
 public:
  virtual ~Hook() = default;
  virtual core::Result<> BeforeAgent(const core::Context& ctx, AgentState& state) = 0;
  virtual core::Result<Messages> ModifyRequest(const core::Context& ctx, Messages messages) = 0;
  virtual std::string Name() const = 0;
  virtual std::vector<std::string> Phases() const = 0;
  virtual ModelCallResult WrapModelCall(const core::Context& ctx, const Messages& messages,
                                        const ModelCallWrapFunc& next) = 0;
  virtual ToolCallResultOpt WrapToolCall(const core::Context& ctx, const ToolCall& call, const ToolCallFunc& next) = 0;
};

using HookPtr = std::shared_ptr<Hook>;

// Pass-through defaults; built-in hooks extend it and override what they need.
class BaseHook : public Hook {
 public:
  core::Result<> BeforeAgent(const core::Context&, AgentState&) override { return {}; }
  core::Result<Messages> ModifyRequest(const core::Context&, Messages messages) override { return messages; }
  std::string Name() const override { return "base"; }
  std::vector<std::string> Phases() const override {
    return {"before_agent", "modify_request", "wrap_model_call", "wrap_tool_call"};
  }
  ModelCallResult WrapModelCall(const core::Context& ctx, const Messages& messages,
                                const ModelCallWrapFunc& next) override {
    return next(ctx, messages);
  }
  ToolCallResultOpt WrapToolCall(const core::Context& ctx, const ToolCall& call, const ToolCallFunc& next) override {
    return next(ctx, call);
  }
};

}  // namespace agent
