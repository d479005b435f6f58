#pragma once
// A tool the model can call.

#include <functional>
#include <memory>
#include <string>

#include "agent/types.h"
#include "core/context.h"

namespace agent {

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  virtual core::Result<std::string> Execute(const core::Context& ctx, const JSON& args) = 0;
  virtual std::string Name() const = 0;
  // JSON Schema of the arguments; null when absent (clients then send an empty object schema).
  virtual JSON Parameters() const = 0;
};

using ToolFn = std::function<core::Result<std::string>(const core::Context&, const JSON&)>;

// The tool made from a function value.
class FuncTool : public Tool {
 public:
  FuncTool(std::string name, std::string desc, JSON params, ToolFn fn)
      : ToolName(std::move(name)), ToolDesc(std::move(desc)), ToolParams(std::move(params)), Fn(std::move(fn)) {}

  std::string Description() const override { return ToolDesc; }
  core::Result<std::string> Execute(const core::Context& ctx, const JSON& args) override { return Fn(ctx, args); }
  std::string Name() const override { return ToolName; }
  JSON Parameters() const override { return ToolParams; }

  std::string ToolName;
  std::string ToolDesc;
  JSON ToolParams;
  ToolFn Fn;
};

inline ToolPtr NewFuncTool(std::string name, std::string desc, JSON params, ToolFn fn) {
  return std::make_shared<FuncTool>(std::move(name), std::move(desc), std::move(params), std::move(fn));
}

}  // namespace agent
