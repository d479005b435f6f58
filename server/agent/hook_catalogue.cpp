/*
 * Keeps the built-in hook table as a function-local static that is built on the first call.
 * FindHook looks names up by linear scan. defaultHookNames walks the table in its order and drops
 * the three hooks that need a backend, or a backend and paths.
 */
#include "agent/hook_catalogue.h"

#include "agent/config.h"

namespace agent {

const std::vector<HookEntry>& HookCatalogue() {
  static const std::vector<HookEntry> catalogue = {
      {"tracing", "Records timed spans for LLM and tool calls", {"wrap_model_call", "wrap_tool_call"}, false, {}},
      {"todolist", "Tracks task progress via a write_todos tool", {"before_agent"}, false, {"write_todos"}},
      {"filesystem",
       "Registers file-operation tools (ls, read, write, edit, glob, grep, execute)",
       {"before_agent", "wrap_tool_call"},
       false,
       {"ls", "read_file", "write_file", "edit_file", "glob", "grep", "execute"}},
      {"skills", "Discovers SKILL.md files and injects catalog into system prompt", {"before_agent", "modify_request"}, true, {}},
      {"memory", "Loads AGENTS.md memory files and injects into system prompt", {"before_agent", "modify_request"}, true, {}},
      {"summarization", "Compresses conversation when context window nears capacity", {"wrap_model_call"}, false, {}},
  };
  return catalogue;
}

const HookEntry* FindHook(std::string_view name) {
  for (const auto& e : HookCatalogue())
    if (e.Name == name) return &e;
  return nullptr;
}

std::vector<std::string> defaultHookNames(const AgentConfig& config, bool hasBackend) {
  // This is true only when the pointer is set and holds a present, non-empty list. An empty
  // "paths" list counts as no paths.
  auto hasPaths = [](const auto& sub) { return sub && sub->Paths && !sub->Paths->empty(); };
  std::vector<std::string> names;
  for (const auto& e : HookCatalogue()) {
    bool on = true;
    if (e.Name == "filesystem") on = hasBackend;
    if (e.Name == "skills") on = hasBackend && hasPaths(config.Skills);
    if (e.Name == "memory") on = hasBackend && hasPaths(config.Memory);
    if (on) names.push_back(e.Name);
  }
  return names;
}

}  // namespace agent
