/*
 * Builds a filtered copy of the process environment by walking environ and keeping each
 * "NAME=value" entry whose name passes. The result follows environ's order.
 */
#include "backend/workspace_env.h"

#include <algorithm>
#include <array>
#include <string_view>

extern char** environ;

namespace backend {
namespace {

constexpr std::array<std::string_view, 6> kAlwaysPassed = {"PATH", "HOME", "LANG", "TERM", "TZ", "USER"};

bool passed(std::string_view name, const std::vector<std::string>& passNames) {
  // Any name starting with "LC_" passes, whatever follows it.
  if (name.starts_with("LC_")) return true;
  if (std::find(kAlwaysPassed.begin(), kAlwaysPassed.end(), name) != kAlwaysPassed.end()) return true;
  return std::find(passNames.begin(), passNames.end(), name) != passNames.end();
}

}  // namespace

std::vector<std::string> workspaceEnvironment(const std::vector<std::string>& passNames) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Entries with no "=" or with an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    if (passed(entry.substr(0, eq), passNames)) out.emplace_back(entry);
  }
  return out;
}

}  // namespace backend
