/*
 * Keeps registered HTTP tools in a name-keyed map behind a reader-writer lock. Register and Remove
 * lock it exclusively, while All and Names lock it shared and build their vectors under it, so a
 * list already returned is not changed by later calls.
 */
#include "tools/tool_store.h"

#include <mutex>

namespace tools {

void ToolStore::Register(HTTPToolPtr tool) {
  if (!tool) return;
  std::unique_lock lock(mu);
  // The name is copied out first because the same call moves the pointer it is read from.
  std::string name = tool->ToolName;
  tools.insert_or_assign(std::move(name), std::move(tool));
}

bool ToolStore::Remove(const std::string& name) {
  std::unique_lock lock(mu);
  return tools.erase(name) > 0;
}

std::vector<agent::ToolPtr> ToolStore::All() const {
  std::shared_lock lock(mu);
  std::vector<agent::ToolPtr> out;
  out.reserve(tools.size());
  for (const auto& [name, tool] : tools) out.push_back(tool);
  return out;
}

std::vector<std::string> ToolStore::Names() const {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const auto& [name, tool] : tools) out.push_back(name);
  return out;
}

std::unique_ptr<ToolStore> NewToolStore() { return std::make_unique<ToolStore>(); }

}  // namespace tools
