#pragma once
// The API's changes to what the agents file defines — templates created or replaced,
// instances deleted, hook overrides, backend switches, external tools registered or
// removed — go through the change log before they take effect: a handler appends the
// change, then the feed applies every change the log holds beyond the last it applied,
// in log order, its own among them. The same feed applies the stored log over the
// agents file at start-up, and the changes another server process appended when that
// process says so. So every process sharing the log ends up with the same definitions,
// and a restart keeps them.
//
// A backend switch made by this process releases the instance's backend (removing its
// container) as it applies; one made by another process only forgets this process's
// backend object, as the container is that process's to release. A deletion forgets
// too: the deleting handler released its backend before.
//
// A change's JSON is what the request asked for (the hook edit, not the resulting
// overrides), so concurrent changes compose the same way on every process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/registry.h"
#include "backend/store.h"
#include "core/change_log.h"
#include "core/context.h"
#include "tools/tool_store.h"

namespace handlers {

// The kinds of change.
inline constexpr const char* kTemplateChange = "template";          // {agent_id, name, model, system_prompt, tools, debug}
inline constexpr const char* kInstanceDeleted = "instance_deleted";  // {agent_id, user}
inline constexpr const char* kHooksChange = "hooks";                 // {agent_id, user, add, remove, config}
inline constexpr const char* kBackendSwitch = "backend";             // {agent_id, user, mode, sandbox_url}
inline constexpr const char* kToolRegistered = "tool_registered";    // {name, description, parameters, callback_url}
inline constexpr const char* kToolRemoved = "tool_removed";          // {name}

class ChangeFeed {
 public:
  ChangeFeed(std::shared_ptr<core::ChangeLog> log, std::shared_ptr<agent::Registry> registry,
             std::shared_ptr<backend::BackendStore> backends, std::shared_ptr<tools::ToolStore> externalTools)
      : log_(std::move(log)), registry_(std::move(registry)), backends_(std::move(backends)),
        externalTools_(std::move(externalTools)) {}

  // Appends the change, then applies the log up to it. An error means the change was
  // not stored and has not taken effect.
  core::Result<> Make(const core::Context& ctx, const std::string& kind, core::JSON data);
  // Applies what the log holds beyond the last change applied; gives how many it applied.
  core::Result<int64_t> CatchUp(const core::Context& ctx);

  // The sequence number of the last change applied.
  int64_t Applied() const;
  // Waits until the change with that sequence number has been applied, at most limit;
  // true when it has (for callers that must know another process's change is in).
  bool WaitApplied(int64_t seq, std::chrono::milliseconds limit) const;

 private:
  // Applies what follows applied_; own is the sequence number of the change this process
  // just made (0 for none). Callers hold mu_.
  core::Result<int64_t> applyNew(const core::Context& ctx, int64_t own);
  // own: the change was made by this process.
  void apply(const core::Change& change, bool own);

  std::shared_ptr<core::ChangeLog> log_;
  std::shared_ptr<agent::Registry> registry_;
  std::shared_ptr<backend::BackendStore> backends_;
  std::shared_ptr<tools::ToolStore> externalTools_;
  std::mutex mu_;  // held while appending and applying: one at a time, in log order
  mutable std::mutex appliedMu_;
  mutable std::condition_variable appliedChanged_;
  int64_t applied_ = 0;  // the last sequence number applied; written under both locks
};

// The backend record a switch to mode ("local" or "remote") gives the instance: a local
// directory keeps the instance's working directory, a container is named after the user.
std::shared_ptr<agent::BackendCfg> SwitchedBackend(const agent::Instance& inst, const std::string& mode,
                                                   const std::string& sandboxURL, const std::string& user);

}  // namespace handlers
