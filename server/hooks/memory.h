#pragma once
// The "memory" hook: reads the agent's memory files (by convention AGENTS.md) from the
// workspace at the start of every run and puts them, with short guidelines, into the
// system message of every model call.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hook.h"
#include "backend/backend.h"

namespace hooks {

class MemoryHook : public agent::BaseHook {
 public:
  MemoryHook(backend::BackendPtr backend, std::vector<std::string> paths)
      : backend(std::move(backend)), paths(std::move(paths)) {}

  std::string Name() const override { return "memory"; }
  std::vector<std::string> Phases() const override { return {"before_agent", "modify_request"}; }
  core::Result<> BeforeAgent(const core::Context& ctx, agent::AgentState& state) override;
  core::Result<agent::Messages> ModifyRequest(const core::Context& ctx, agent::Messages messages) override;

  // The memory last loaded; empty until some memory file had content.
  std::string MemoryContent() const;

 private:
  backend::BackendPtr backend;
  const std::vector<std::string> paths;
  // Replaced whole once loading has finished, so overlapping runs of the agent read
  // either the previous or the new memory.
  mutable std::mutex mu;
  std::string memoryContent;
};

std::shared_ptr<MemoryHook> NewMemoryHook(backend::BackendPtr backend, std::vector<std::string> paths);

}  // namespace hooks
