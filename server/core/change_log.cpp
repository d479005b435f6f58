/*
 * Keeps changes in a vector under one mutex. A change's sequence number is its index plus one, so
 * Since(after) copies from index after onward; for example, after 2 of 5 gives 3 to 5.
 */
#include "core/change_log.h"

namespace core {

Result<int64_t> MemoryChangeLog::Append(const Context&, const std::string& kind, const JSON& data) {
  std::lock_guard lock(mu);
  changes.push_back(Change{static_cast<int64_t>(changes.size()) + 1, kind, data});
  return changes.back().Seq;
}

Result<std::vector<Change>> MemoryChangeLog::Since(const Context&, int64_t after) {
  std::lock_guard lock(mu);
  if (after < 0) after = 0;
  if (after >= static_cast<int64_t>(changes.size())) return std::vector<Change>{};
  return std::vector<Change>(changes.begin() + after, changes.end());
}

}  // namespace core
