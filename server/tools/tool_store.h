#pragma once
// The external tools that callers have registered; every agent built afterwards offers
// them. Kept in memory only.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tools/http_tool.h"
#include "agent/tool.h"

namespace tools {

// Safe for use from any thread. All and Names return the tools in no defined order.
class ToolStore {
 public:
  // Stores the tool under its ToolName, replacing one of the same name.
  void Register(HTTPToolPtr tool);
  // Deletes the tool of that name; false when there is none.
  bool Remove(const std::string& name);
  std::vector<agent::ToolPtr> All() const;
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, HTTPToolPtr> tools;
};

std::unique_ptr<ToolStore> NewToolStore();

}  // namespace tools
