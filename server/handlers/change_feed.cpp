/*
 * Implements the change feed: Make appends a change to the log and, holding mu_, applies every
 * logged change past the last one applied, while CatchUp does the same with no change of its own.
 * applyNew reads the log from Applied() on, runs apply on each change in order and advances
 * applied_ under appliedMu_, waking WaitApplied callers. apply turns each change kind into updates
 * to the registry, the backend store and the external tools. SwitchedBackend builds the backend
 * record that a switch installs on the instance.
 */
#include "handlers/change_feed.h"

#include <algorithm>

#include "assembly/assembly.h"
#include "backend/result.h"
#include "core/log.h"
#include "core/text.h"
#include "tools/http_tool.h"

namespace handlers {

namespace {

// The image given to every container made by a backend switch.
constexpr const char* kSwitchImage = "python:3.11-slim";

// The Read's failure is ignored, so a missing or unreadable field gives an empty string.
std::string text(const core::JSON& data, const char* key) {
  std::string out;
  (void)core::json::Read(data, key, out);
  return out;
}

// As with text, a missing or unreadable field gives an empty list.
std::vector<std::string> list(const core::JSON& data, const char* key) {
  std::vector<std::string> out;
  (void)core::json::Read(data, key, out);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The list followed by each addition not yet in it, in the order of the additions.
std::vector<std::string> mergeStringSlice(std::vector<std::string> list, const std::vector<std::string>& additions) {
  for (const auto& a : additions)
    if (!contains(list, a)) list.push_back(a);
  return list;
}

// Drops every occurrence of each name, duplicates included.
std::vector<std::string> removeFromSlice(std::vector<std::string> list, const std::vector<std::string>& names) {
  std::erase_if(list, [&](const std::string& s) { return contains(names, s); });
  return list;
}

// The overrides after an edit: added hooks leave the removed list and join the added
// one, removed hooks the reverse; settings are merged key by key.
agent::HookOverrides editedHooks(agent::HookOverrides next, const core::JSON& edit) {
  // Additions are applied before removals, so a name in both lists ends up removed. With Add=[a]
  // and Remove=[b], adding b gives Add=[a,b] and Remove=[].
  const auto add = list(edit, "add"), remove = list(edit, "remove");
  if (!add.empty()) {
    next.Add = mergeStringSlice(std::move(next.Add), add);
    next.Remove = removeFromSlice(std::move(next.Remove), add);
  }
  if (!remove.empty()) {
    next.Remove = mergeStringSlice(std::move(next.Remove), remove);
    next.Add = removeFromSlice(std::move(next.Add), remove);
  }
  // Keys in the edit replace the same keys and other keys are kept; a non-object Config is reset
  // to an empty object first, and a non-object "config" in the edit is ignored.
  if (auto c = edit.find("config"); c != edit.end() && c->is_object()) {
    if (!next.Config.is_object()) next.Config = core::JSON::object();
    for (const auto& [key, value] : c->items()) next.Config[key] = value;
  }
  return next;
}

}  // namespace

std::shared_ptr<agent::BackendCfg> SwitchedBackend(const agent::Instance& inst, const std::string& mode,
                                                   const std::string& sandboxURL, const std::string& user) {
  auto record = std::make_shared<agent::BackendCfg>();
  record->Timeout = backend::kDefaultTimeoutSeconds;
  record->MaxOutputBytes = backend::kDefaultMaxOutputBytes;
  if (mode == "local") {
    auto current = inst.Config()->Backend;
    record->Type = "local";
    // Any mode other than "local" gives a Docker record, with an empty sandbox URL kept as an
    // empty DockerHost.
    record->Workdir = current && !current->Workdir.empty() ? current->Workdir : assembly::kDefaultWorkdir;
  } else {
    record->Type = "docker";
    record->DockerHost = sandboxURL;
    // Naming the container after the user gives every user one switched container, whichever agent
    // asked for it.
    record->ContainerName = assembly::kContainerNamePrefix + user;
    record->Image = kSwitchImage;
  }
  return record;
}

core::Result<> ChangeFeed::Make(const core::Context& ctx, const std::string& kind, core::JSON data) {
  // Appended and applied under the one lock, so no other catch-up applies this change
  // as if another process had made it.
  std::lock_guard lock(mu_);
  auto seq = log_->Append(ctx, kind, data);
  if (!seq) return core::Fail(core::Errorf("storing the change: {}", seq.error()));
  // Passing the new sequence number lets apply know which change is this process's own.
  if (auto applied = applyNew(ctx, *seq); !applied) return core::Fail(core::Errorf("applying the change: {}", applied.error()));
  return {};
}

core::Result<int64_t> ChangeFeed::CatchUp(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  // 0 marks no change of this process's own, so a backend switch caught up here only forgets the
  // stored backend object.
  return applyNew(ctx, 0);
}

core::Result<int64_t> ChangeFeed::applyNew(const core::Context& ctx, int64_t own) {
  auto changes = log_->Since(ctx, Applied());
  if (!changes) return core::Fail(changes.error());
  for (const auto& c : *changes) {
    // applied_ advances after each change, even one that apply only logged and passed over.
    apply(c, c.Seq == own);
    std::lock_guard lock(appliedMu_);
    applied_ = c.Seq;
  }
  // Waiters are woken once after the whole batch, not per change.
  if (!changes->empty()) appliedChanged_.notify_all();
  // Gives 0 when the log holds nothing new.
  return static_cast<int64_t>(changes->size());
}

int64_t ChangeFeed::Applied() const {
  std::lock_guard lock(appliedMu_);
  return applied_;
}

bool ChangeFeed::WaitApplied(int64_t seq, std::chrono::milliseconds limit) const {
  std::unique_lock lock(appliedMu_);
  // Returns true at once if the change is already applied, and otherwise the predicate's value
  // when the limit runs out.
  return appliedChanged_.wait_for(lock, limit, [&] { return applied_ >= seq; });
}

// Changes were checked before they were appended; one that no longer fits (an instance
// of a template since replaced by one that fails to clone) is logged and passed over,
// as every process does the same.
void ChangeFeed::apply(const core::Change& c, bool own) {
  const core::JSON& d = c.Data;
  // Tool changes carry neither field, so both are empty for them.
  const std::string agentID = text(d, "agent_id"), user = text(d, "user");
  if (c.Kind == kTemplateChange) {
    agent::AgentConfig cfg;
    cfg.Name = text(d, "name");
    // A missing model gives a null JSON value, and a missing debug flag gives false.
    cfg.Model = d.value("model", core::JSON());
    cfg.SystemPrompt = text(d, "system_prompt");
    cfg.Tools = list(d, "tools");
    cfg.Debug = d.value("debug", false);
    registry_->RegisterTemplate(agentID, std::move(cfg));
  } else if (c.Kind == kInstanceDeleted) {
    backends_->Forget(agentID, user);
    (void)registry_->DeleteInstance(agentID, user);
  } else if (c.Kind == kHooksChange || c.Kind == kBackendSwitch) {
    auto inst = registry_->GetOrClone(agentID, user);
    // The change is logged and skipped here, and applyNew still counts it as applied.
    if (!inst) return core::Warnf("Change {} ({}): {}", c.Seq, c.Kind, inst.error());
    // No assembly of this instance runs while it changes.
    auto building = (*inst)->LockBuild();
    if (c.Kind == kHooksChange) {
      // An instance with no overrides yet takes the edit on top of empty overrides.
      auto next = editedHooks((*inst)->GetHookOverrides().value_or(agent::HookOverrides{}), d);
      (void)registry_->UpdateHookOverrides(agentID, user, std::move(next));
    } else {
      if (own) backends_->Remove(agentID, user);
      else backends_->Forget(agentID, user);
      (*inst)->ReplaceBackend(SwitchedBackend(**inst, text(d, "mode"), text(d, "sandbox_url"), user));
    }
  } else if ((c.Kind == kToolRegistered || c.Kind == kToolRemoved) && !externalTools_) {
    core::Warnf("Change {} ({}): this server has no external tools", c.Seq, c.Kind);
  } else if (c.Kind == kToolRegistered) {
    externalTools_->Register(tools::NewHTTPTool(text(d, "name"), text(d, "description"),
                                                d.value("parameters", core::JSON()), text(d, "callback_url")));
    // Every agent is invalidated because the set of tools they could be built with has changed.
    registry_->InvalidateAllAgents();
  } else if (c.Kind == kToolRemoved) {
    externalTools_->Remove(text(d, "name"));
    registry_->InvalidateAllAgents();
  } else {
    core::Warnf("Change {}: unknown kind {}", c.Seq, core::Quote(c.Kind));
  }
}

}  // namespace handlers
