/*
 * Keeps agent templates and the per-user instances made from them, along with the state that
 * decides when an instance's built agent is out of date. Registry maps agent IDs to templates and
 * (agent ID, username) pairs to Instances, all under one shared mutex. GetOrClone creates an
 * Instance from a template's config on first use. Each Instance guards its config, built agent,
 * hook overrides and a generation counter with its own mutex. Replacing the backend, setting hook
 * overrides or clearing the agent drops the built agent and bumps the generation, so
 * SetAgentIfCurrent refuses an agent built before the change.
 */
#include "agent/registry.h"

#include <set>

#include "agent/hook_catalogue.h"
#include "core/text.h"

namespace agent {

std::shared_ptr<const AgentConfig> Instance::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The shared config is built before the lock is taken. Unlike ReplaceBackend, this leaves the
// built agent and the generation untouched.
void Instance::SetConfig(AgentConfig config) {
  auto fresh = std::make_shared<const AgentConfig>(std::move(config));
  std::lock_guard lock(mu_);
  config_ = std::move(fresh);
}

void Instance::ReplaceBackend(std::shared_ptr<const BackendCfg> backend) {
  std::lock_guard lock(mu_);
  // The stored config is const and shared, so it is copied and the copy swapped in. Callers
  // already holding the old pointer from Config keep the old config unchanged.
  auto copy = std::make_shared<AgentConfig>(*config_);
  copy->Backend = std::move(backend);
  config_ = std::move(copy);
  agent_.reset();
  ++generation_;
}

AgentPtr Instance::Agent() const {
  std::lock_guard lock(mu_);
  return agent_;
}

std::pair<AgentPtr, uint64_t> Instance::AgentAndGeneration() const {
  std::lock_guard lock(mu_);
  return {agent_, generation_};
}

// Returns null when the generation has moved since the caller read it, for example read as 3 and
// then bumped to 4 by ClearAgent. If an agent was already stored for the current generation, that
// one is kept and returned, and built is dropped.
AgentPtr Instance::SetAgentIfCurrent(AgentPtr built, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return nullptr;
  if (!agent_) agent_ = std::move(built);
  return agent_;
}

void Instance::ClearAgent() {
  std::lock_guard lock(mu_);
  agent_.reset();
  ++generation_;
}

std::optional<HookOverrides> Instance::GetHookOverrides() const {
  std::lock_guard lock(mu_);
  return hookOverrides_;
}

void Instance::SetHookOverrides(std::optional<HookOverrides> overrides) {
  std::lock_guard lock(mu_);
  hookOverrides_ = std::move(overrides);
  agent_.reset();
  ++generation_;
}

// Joins the two parts with ':', so agent "a" and user "b" give "a:b".
std::string scopedKey(const std::string& agentID, const std::string& username) { return agentID + ":" + username; }

namespace {

constexpr size_t kPromptPreview = 120;

std::vector<std::string> subagentNames(const std::vector<SubAgentCfg>& subs) {
  std::vector<std::string> names;
  for (const auto& s : subs) names.push_back(s.Name);
  return names;
}

std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Builds the info from the config alone. BackendType is "state" when there is no backend. Skills
// and Memory start as empty lists rather than unset, so ToJSON writes [] for them instead of null.
AgentInfo configToInfo(const std::string& agentID, const AgentConfig& c) {
  AgentInfo info;
  info.AgentID = agentID;
  info.Name = nonEmpty(c.Name);
  info.Model = c.ModelStr();
  if (!c.SystemPrompt.empty()) info.SystemPrompt = core::TruncateBytes(c.SystemPrompt, kPromptPreview, "...");
  info.Tools = c.Tools;
  info.Subagents = subagentNames(c.Subagents);
  info.Middleware = c.Middleware;
  info.Hooks = defaultHookNames(c, c.Backend != nullptr);
  info.BackendType = c.Backend ? c.Backend->Type : "state";
  if (c.Backend && !c.Backend->DockerHost.empty()) info.SandboxURL = c.Backend->DockerHost;
  info.Skills = std::vector<std::string>{};
  info.Memory = std::vector<std::string>{};
  info.Debug = c.Debug;
  info.HasInterruptOn = !c.InterruptOn.empty();
  return info;
}

}  // namespace

AgentInfo Registry::instanceToInfo(const Instance& inst) {
  auto config = inst.Config();
  AgentInfo info = configToInfo(inst.AgentID, *config);
  // When the instance has a built agent, that agent's actual hook names replace the defaults
  // derived from the config.
  if (AgentPtr built = inst.Agent()) {
    info.Hooks.clear();
    for (const auto& h : built->Hooks) info.Hooks.push_back(h->Name());
  }
  if (config->Skills) info.Skills = config->Skills->Paths;
  if (config->Memory) info.Memory = config->Memory->Paths;
  return info;
}

AgentInfo Registry::templateToInfo(const Template& tmpl) { return configToInfo(tmpl.AgentID, *tmpl.Config); }

namespace {

OrderedJSON optionalText(const std::optional<std::string>& v) { return v ? OrderedJSON(*v) : OrderedJSON(); }

OrderedJSON optionalList(const std::optional<std::vector<std::string>>& v) {
  return v ? OrderedJSON(*v) : OrderedJSON();
}

}  // namespace

OrderedJSON ToJSON(const AgentInfo& v) {
  OrderedJSON o = OrderedJSON::object();
  o["agent_id"] = v.AgentID;
  o["name"] = optionalText(v.Name);
  o["model"] = v.Model;
  o["system_prompt"] = optionalText(v.SystemPrompt);
  o["tools"] = v.Tools;
  o["subagents"] = v.Subagents;
  o["middleware"] = v.Middleware;
  o["hooks"] = v.Hooks;
  o["backend_type"] = v.BackendType;
  o["sandbox_url"] = optionalText(v.SandboxURL);
  o["has_interrupt_on"] = v.HasInterruptOn;
  o["skills"] = optionalList(v.Skills);
  o["loaded_skills"] = v.LoadedSkills;
  o["memory"] = optionalList(v.Memory);
  o["has_response_format"] = v.HasResponseFmt;
  o["cache_enabled"] = v.CacheEnabled;
  o["debug"] = v.Debug;
  o["container_status"] = optionalText(v.ContainerStatus);
  o["container_error"] = optionalText(v.ContainerError);
  return o;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

void Registry::RegisterTemplate(const std::string& agentID, AgentConfig config) {
  auto shared = std::make_shared<const AgentConfig>(std::move(config));
  std::unique_lock lock(mu);
  templates[agentID] = Template{agentID, std::move(shared)};
}

std::vector<std::shared_ptr<const AgentConfig>> Registry::AllConfigs() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<const AgentConfig>> out;
  for (const auto& [id, t] : templates) out.push_back(t.Config);
  return out;
}

size_t Registry::TemplateCount() const {
  std::shared_lock lock(mu);
  return templates.size();
}

// The shared lock serves the common case of an existing instance. On a miss, the exclusive lock
// re-checks the map because another caller may have inserted the key between the two locks. An
// existing instance is returned even if its template was registered again since.
core::Result<InstancePtr> Registry::GetOrClone(const std::string& agentID, const std::string& username) {
  const auto key = std::make_pair(agentID, username);
  {
    std::shared_lock lock(mu);
    if (auto it = instances.find(key); it != instances.end()) return it->second;
  }
  std::unique_lock lock(mu);
  if (auto it = instances.find(key); it != instances.end()) return it->second;
  auto tmpl = templates.find(agentID);
  if (tmpl == templates.end()) return core::Fail(core::Errorf("agent template {} not found", core::Quote(agentID)));
  auto inst = std::make_shared<Instance>(agentID, username, *tmpl->second.Config);
  instances.emplace(key, inst);
  return inst;
}

// Removes only the instance entry; the template stays, so a later GetOrClone builds a fresh
// instance from it.
core::Result<> Registry::DeleteInstance(const std::string& agentID, const std::string& username) {
  std::unique_lock lock(mu);
  if (instances.erase(std::make_pair(agentID, username)) == 0)
    return core::Fail(core::Errorf("agent {} not found for user {}", core::Quote(agentID), core::Quote(username)));
  return {};
}

// This user's instances come first, in map order, followed by templates for which the user has no
// instance. Each agent ID therefore appears at most once.
std::vector<AgentInfo> Registry::ListAgents(const std::string& username) const {
  std::shared_lock lock(mu);
  std::vector<AgentInfo> out;
  std::set<std::string> used;
  for (const auto& [key, inst] : instances) {
    if (inst->Username != username) continue;
    out.push_back(instanceToInfo(*inst));
    used.insert(inst->AgentID);
  }
  for (const auto& [id, tmpl] : templates)
    if (!used.contains(id)) out.push_back(templateToInfo(tmpl));
  return out;
}

core::Result<> Registry::UpdateHookOverrides(const std::string& agentID, const std::string& username,
                                             HookOverrides overrides) {
  std::unique_lock lock(mu);
  auto it = instances.find(std::make_pair(agentID, username));
  if (it == instances.end())
    return core::Fail(core::Errorf("agent {} not found for user {}", core::Quote(agentID), core::Quote(username)));
  // Runs while holding the registry's exclusive lock, and the instance then takes its own lock.
  // The lock order is therefore registry first, then instance.
  it->second->SetHookOverrides(std::move(overrides));
  return {};
}

void Registry::InvalidateAllAgents() {
  std::unique_lock lock(mu);
  // Every user's instance loses its built agent and has its generation bumped, so builds still in
  // progress are refused by SetAgentIfCurrent.
  for (auto& [key, inst] : instances) inst->ClearAgent();
}

}  // namespace agent
