#pragma once
// The ordered log of changes made through the API to what the agents file defines:
// templates created or replaced, hook overrides, backend switches, external tools. The
// server applies the log over the agents file at start-up, in the order the changes
// were made, and every change it makes goes through the log first, so a process that
// shares the log with others applies theirs and its own in one order.
//
// A change is a kind ("template", "hooks", ...) and the JSON that describes it; what
// they mean is the business of whoever applies them (server/handlers).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace core {

struct Change {
  int64_t Seq = 0;  // position in the log, from 1, increasing
  std::string Kind;
  JSON Data;
};

class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // Stores the change after every earlier one; gives its sequence number.
  virtual Result<int64_t> Append(const Context& ctx, const std::string& kind, const JSON& data) = 0;
  // The changes after sequence number `after`, oldest first.
  virtual Result<std::vector<Change>> Since(const Context& ctx, int64_t after) = 0;
};

// A log that lives as long as the process.
class MemoryChangeLog : public ChangeLog {
 public:
  Result<int64_t> Append(const Context& ctx, const std::string& kind, const JSON& data) override;
  Result<std::vector<Change>> Since(const Context& ctx, int64_t after) override;

 private:
  std::mutex mu;
  std::vector<Change> changes;
};

}  // namespace core
