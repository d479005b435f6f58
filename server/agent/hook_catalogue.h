#pragma once
// The built-in hooks: their names, what each does, the loop phases it takes part in and
// the tools it gives a thread, in the order an agent runs them by default. The hooks
// catalogue endpoint, the default hook names of an agent's description, assembly and
// the flow view all read this one table.

#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct AgentConfig;

struct HookEntry {
  std::string Name;
  std::string Description;
  std::vector<std::string> Phases;
  bool Configurable = false;  // takes settings (paths) through hook overrides
  std::vector<std::string> Tools;
};

// All built-in hooks, in default run order.
const std::vector<HookEntry>& HookCatalogue();

// The entry of that name, or null (names are case-sensitive).
const HookEntry* FindHook(std::string_view name);

// The hooks an agent of this definition gets before any overrides, in run order: tracing
// and the todo list always; the file tools with a backend; skills and memory with a
// backend and at least one path each; summarisation always.
std::vector<std::string> defaultHookNames(const AgentConfig& config, bool hasBackend);

}  // namespace agent
