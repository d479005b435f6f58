#pragma once
// The "skills" hook: finds the SKILL.md files below configured directories of the
// workspace at the start of every run and lists them in the system message, so the model
// knows which skills exist and which file to read for each.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hook.h"
#include "backend/backend.h"

namespace hooks {

struct SkillEntry {
  std::string Name;
  std::string Description;
  std::string Path;  // the SKILL.md path as the search printed it
};

// Name and description from the front matter of a SKILL.md text, applied over the given
// defaults: "name" when it is a YAML text, "description" (trimmed) when it is a YAML text.
// A text without a front matter, or whose front matter is not a YAML mapping, changes
// nothing.
void applySkillFrontMatter(std::string_view text, SkillEntry& entry);

class SkillsHook : public agent::BaseHook {
 public:
  SkillsHook(backend::BackendPtr backend, std::vector<std::string> paths)
      : backend(std::move(backend)), paths(std::move(paths)), skills(std::make_shared<const std::vector<SkillEntry>>()) {}

  std::string Name() const override { return "skills"; }
  std::vector<std::string> Phases() const override { return {"before_agent", "modify_request"}; }
  core::Result<> BeforeAgent(const core::Context& ctx, agent::AgentState& state) override;
  core::Result<agent::Messages> ModifyRequest(const core::Context& ctx, agent::Messages messages) override;

  // The list of the last finished discovery.
  std::vector<SkillEntry> Skills() const;

 private:
  backend::BackendPtr backend;
  const std::vector<std::string> paths;
  // Replaced whole by each discovery, so overlapping runs of the agent read either the
  // previous or the new list, never one half built.
  mutable std::mutex mu;
  std::shared_ptr<const std::vector<SkillEntry>> skills;
};

std::shared_ptr<SkillsHook> NewSkillsHook(backend::BackendPtr backend, std::vector<std::string> paths);

}  // namespace hooks
