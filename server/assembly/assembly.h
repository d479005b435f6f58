#pragma once
// Assembly turns a user's instance of an agent into a runnable agent: the model client
// from the model specification, the execution backend from the backend store or the
// definition, the default hooks with the user's overrides applied, and the built-in and
// registered external tools. The result is cached on the instance until something
// clears it (hook changes, backend switching, tool changes).

#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/hook.h"
#include "agent/registry.h"
#include "backend/backend.h"
#include "backend/store.h"
#include "config/settings.h"
#include "llm/client.h"
#include "tools/tool_store.h"

namespace assembly {

inline constexpr const char* kDefaultWorkdir = "/workspace";
inline constexpr const char* kContainerNamePrefix = "varn-sandbox-";
inline constexpr int kSummarizationContextWindow = 128000;

// Where assembly finds what it puts together; all outlive every build.
struct Sources {
  const config::AppConfig& Settings;
  backend::BackendStore& Backends;
  tools::ToolStore* ExternalTools;  // may be null
  std::shared_ptr<agent::ThreadStore> Threads = nullptr;  // null: the process-wide memory store
};

// The instance's agent, assembled first when it has none. Never fails: a model
// specification that cannot be resolved is replaced by the default model (with a
// warning). Concurrent callers for one instance assemble it once; a build that a clear
// overtook is done again, so what it returns is never older than the last clear.
agent::AgentPtr BuildAgent(agent::Instance& inst, const std::string& user, const Sources& from);

// The backend of the instance: the stored one, or one made from the definition's
// backend record (and stored); null for no backend or an unknown type. A local backend
// passes the variables named in shellEnvPass on to its commands.
backend::BackendPtr backendFor(const agent::Instance& inst, const agent::AgentConfig& config, const std::string& user,
                               backend::BackendStore& backends, const std::vector<std::string>& shellEnvPass);

// The hooks less those removed, then each added name not yet present, made by name.
std::vector<agent::HookPtr> applyHookOverrides(std::vector<agent::HookPtr> hooks, const agent::HookOverrides& overrides,
                                               const backend::BackendPtr& backend, const llm::ClientPtr& client,
                                               const agent::AgentConfig& config);

// A new built-in hook by name, or null when the name is unknown or the hook cannot be
// made here (no backend for the file tools, no paths for skills or memory). settings is
// the overrides' per-hook table (may be null).
agent::HookPtr createHookByName(const std::string& name, const backend::BackendPtr& backend, const llm::ClientPtr& client,
                                const agent::AgentConfig& config, const core::JSON* settings);

// The text items of settings[hook]["paths"], in order; empty when any part is missing.
std::vector<std::string> getConfigPaths(const core::JSON* settings, const std::string& hook);

}  // namespace assembly
