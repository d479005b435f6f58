/*
 * Builds the runnable agent for one user's instance. BuildAgent holds the instance's build lock
 * and calls assemble, which resolves the model client, gets or makes the backend through
 * backendFor, creates the default hooks by name, applies the user's overrides, and appends any
 * registered external tools to the built-ins. Backends are shared through the backend store, keyed
 * by agent ID and user, so later builds for the same pair reuse the first one made. Hooks that
 * work on a workspace are only made when a backend exists.
 */
#include "assembly/assembly.h"

#include "agent/hook_catalogue.h"
#include "backend/docker.h"
#include "backend/local.h"
#include "core/log.h"
#include "hooks/filesystem.h"
#include "hooks/memory.h"
#include "hooks/skills.h"
#include "hooks/summarization.h"
#include "hooks/todolist.h"
#include "llm/resolver.h"
#include "tools/builtin.h"
#include "tracing/hook.h"

namespace assembly {

namespace {

// If the instance's specification does not resolve, this logs the reason and falls back to the
// settings' default model, so a build always gets a client.
llm::ClientPtr modelClient(const agent::Instance& inst, const agent::AgentConfig& config,
                           const config::AppConfig& settings) {
  auto resolved = llm::Resolve(config.Model, settings.Providers);
  if (resolved) return resolved->Client;
  core::Warnf("failed to resolve model for agent {}: {}", inst.AgentID, resolved.error());
  // A text specification always resolves.
  return llm::Resolve(core::JSON(settings.DefaultModel), settings.Providers)->Client;
}

// Only "local" and "docker" are known types; any other gives null. A local backend defaults an
// empty workdir to /workspace. A Docker backend gets its workdir exactly as written, and without a
// container name it gets one per user, e.g. user "u1" gets "varn-sandbox-u1".
backend::BackendPtr makeBackend(const agent::BackendCfg& b, const std::string& user,
                                const std::vector<std::string>& shellEnvPass) {
  if (b.Type == "local")
    return backend::NewLocalBackend(b.Workdir.empty() ? kDefaultWorkdir : b.Workdir, b.MaxOutputBytes, user, b.Timeout,
                                    shellEnvPass);
  if (b.Type == "docker") {
    std::string name = b.ContainerName.empty() ? kContainerNamePrefix + user : b.ContainerName;
    return backend::NewDockerBackend(name, b.Workdir, b.Timeout, b.MaxOutputBytes, b.DockerHost, b.Image, user);
  }
  return nullptr;
}

// The record's paths when both the record and its path list are present; otherwise none.
std::vector<std::string> recordPaths(const auto& sub) {
  if (sub && sub->Paths) return *sub->Paths;
  return {};
}

agent::AgentPtr assemble(const agent::Instance& inst, const std::string& user, const Sources& from) {
  auto config = inst.Config();
  llm::ClientPtr client = modelClient(inst, *config, from.Settings);
  backend::BackendPtr backend = backendFor(inst, *config, user, from.Backends, from.Settings.ShellEnvPass);

  std::vector<agent::HookPtr> hooks;
  // Defaults are made with null override settings, so here skills and memory take their paths only
  // from the definition's record. The backend flag lets the default list leave out workspace
  // hooks.
  for (const auto& name : agent::defaultHookNames(*config, backend != nullptr))
    if (auto h = createHookByName(name, backend, client, *config, nullptr)) hooks.push_back(std::move(h));
  if (auto overrides = inst.GetHookOverrides())
    hooks = applyHookOverrides(std::move(hooks), *overrides, backend, client, *config);

  // Built-ins come first, then every external tool in the store's order.
  std::vector<agent::ToolPtr> tools = tools::newBuiltinTools(from.Settings.TavilyAPIKey, from.Settings.TavilyBaseURL);
  if (from.ExternalTools)
    for (auto& t : from.ExternalTools->All()) tools.push_back(std::move(t));

  return agent::NewAgent(inst.AgentID, config, std::move(client), std::move(tools), std::move(hooks), from.Threads);
}

}  // namespace

agent::AgentPtr BuildAgent(agent::Instance& inst, const std::string& user, const Sources& from) {
  // This fast path skips the build lock. Once the lock is held the cache is read again, because
  // another caller may have finished in between.
  if (auto built = inst.Agent()) return built;
  auto building = inst.LockBuild();
  for (;;) {
    auto [cached, generation] = inst.AgentAndGeneration();
    if (cached) return cached;
    // The store fails when the generation read before assembling has moved on. For example,
    // generation 3 is read, a tool change clears it to 4 during the build, the stale agent is
    // dropped, and the loop assembles again against 4.
    if (auto stored = inst.SetAgentIfCurrent(assemble(inst, user, from), generation)) return stored;
    // Cleared while it was built (a tool change): build from what is current now.
  }
}

backend::BackendPtr backendFor(const agent::Instance& inst, const agent::AgentConfig& config, const std::string& user,
                               backend::BackendStore& backends, const std::vector<std::string>& shellEnvPass) {
  // A stored backend wins over the definition, so a switched backend persists across rebuilds. A
  // definition without a backend record gives null.
  if (auto stored = backends.Get(inst.AgentID, user)) return stored;
  if (!config.Backend) return nullptr;
  backend::BackendPtr made = makeBackend(*config.Backend, user, shellEnvPass);
  // Null results are not stored, so an unknown type is tried again on every build.
  if (made) backends.Set(inst.AgentID, user, made);
  return made;
}

std::vector<agent::HookPtr> applyHookOverrides(std::vector<agent::HookPtr> hooks, const agent::HookOverrides& overrides,
                                               const backend::BackendPtr& backend, const llm::ClientPtr& client,
                                               const agent::AgentConfig& config) {
  auto listed = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  std::vector<agent::HookPtr> out;
  std::vector<std::string> present;
  for (auto& h : hooks) {
    std::string name = h->Name();
    // Removal only filters hooks already made; a removed name listed in Add is still added below.
    if (listed(overrides.Remove, name)) continue;
    present.push_back(std::move(name));
    out.push_back(std::move(h));
  }
  const core::JSON* settings = overrides.Config.is_null() ? nullptr : &overrides.Config;
  // Names already present, from the defaults or an earlier Add entry, are skipped, so a duplicate
  // is made once. A name that cannot be made here is dropped without a message and is not marked
  // present, so a later entry with that name is tried again.
  for (const auto& name : overrides.Add) {
    if (listed(present, name)) continue;
    if (auto h = createHookByName(name, backend, client, config, settings)) {
      out.push_back(std::move(h));
      present.push_back(name);
    }
  }
  return out;
}

agent::HookPtr createHookByName(const std::string& name, const backend::BackendPtr& backend, const llm::ClientPtr& client,
                                const agent::AgentConfig& config, const core::JSON* settings) {
  // Non-empty override paths replace the record's, e.g. settings {"skills":{"paths":["/s"]}} gives
  // ["/s"] whatever the record lists. Empty override paths fall back to the record.
  auto pathsFor = [&](const std::string& hook, const auto& sub) {
    auto paths = getConfigPaths(settings, hook);
    return paths.empty() ? recordPaths(sub) : paths;
  };
  if (name == "tracing") return tracing::NewTracingHook(config.Prices);
  if (name == "todolist") return hooks::NewTodoListHook();
  if (name == "summarization") return hooks::NewSummarizationHook(client, kSummarizationContextWindow);
  // Every hook below works on the workspace, so none of them is made without a backend.
  if (!backend) return nullptr;
  if (name == "filesystem") return hooks::NewFilesystemHook(backend);
  if (name == "skills") {
    auto paths = pathsFor("skills", config.Skills);
    return paths.empty() ? nullptr : hooks::NewSkillsHook(backend, std::move(paths));
  }
  if (name == "memory") {
    auto paths = pathsFor("memory", config.Memory);
    return paths.empty() ? nullptr : hooks::NewMemoryHook(backend, std::move(paths));
  }
  return nullptr;
}

std::vector<std::string> getConfigPaths(const core::JSON* settings, const std::string& hook) {
  std::vector<std::string> out;
  if (!settings || !settings->is_object()) return out;
  auto entry = settings->find(hook);
  if (entry == settings->end() || !entry->is_object()) return out;
  auto paths = entry->find("paths");
  if (paths == entry->end() || !paths->is_array()) return out;
  // Non-text items are skipped, e.g. ["a", 1, "b"] gives ["a", "b"].
  for (const auto& p : *paths)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

}  // namespace assembly
