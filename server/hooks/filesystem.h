#pragma once
// The "filesystem" hook: gives a run seven tools on the agent's workspace (ls, read_file,
// write_file, edit_file, glob, grep, execute), each building a shell command and running
// it through the backend, and shortens over-long outputs of the agent's other tools.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hook.h"
#include "agent/tool.h"
#include "backend/backend.h"

namespace hooks {

// Outputs longer than this are shortened to their head and tail (file tools exempt).
inline constexpr size_t maxToolOutputBytes = 80000;
inline constexpr size_t shortenedOutputEdgeBytes = 2000;

class FilesystemHook : public agent::BaseHook {
 public:
  explicit FilesystemHook(backend::BackendPtr backend) : backend(std::move(backend)) {}

  std::string Name() const override { return "filesystem"; }
  std::vector<std::string> Phases() const override { return {"before_agent", "wrap_tool_call"}; }
  core::Result<> BeforeAgent(const core::Context& ctx, agent::AgentState& state) override;
  agent::ToolCallResultOpt WrapToolCall(const core::Context& ctx, const agent::ToolCall& call,
                                        const agent::ToolCallFunc& next) override;

  // The seven tools, bound to this backend and to state (whose file table write_file and
  // edit_file update), in registration order.
  std::vector<agent::ToolPtr> buildTools(agent::AgentState& state);

 private:
  backend::BackendPtr backend;
};

std::shared_ptr<FilesystemHook> NewFilesystemHook(backend::BackendPtr backend);

// The head-and-tail form of an output longer than maxToolOutputBytes; other outputs unchanged.
std::string shortenToolOutput(std::string_view output);

}  // namespace hooks
