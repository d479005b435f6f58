#pragma once
// Agent templates and the users' private instances of them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/loop.h"

namespace agent {

struct Template {
  std::string AgentID;
  std::shared_ptr<const AgentConfig> Config;
};

// One user's copy of a template. Its mutable parts (the assembled agent, the config with
// its backend sub-record, the hook overrides) are read and replaced by many request
// threads: use the accessors, which hold the instance's lock for the copy only.
//
// Every clear of the assembled agent starts a new generation. An assembly remembers the
// generation it started from and is stored only if no clear came in between, so a build
// that raced a hook change, backend switch or tool change never puts its stale agent
// back. Assembly itself and the changes that must not interleave with it (backend
// switching, hook changes) also take the build lock, so one instance is assembled once.
class Instance {
 public:
  Instance(std::string agentID, std::string username, AgentConfig config)
      : AgentID(std::move(agentID)), Username(std::move(username)), config_(std::make_shared<AgentConfig>(std::move(config))) {}

  const std::string AgentID;
  const std::string Username;
  const std::string BackendID;  // left empty

  std::shared_ptr<const AgentConfig> Config() const;
  void SetConfig(AgentConfig config);
  // Replaces the backend sub-record (backend switching) and drops the assembled agent.
  void ReplaceBackend(std::shared_ptr<const BackendCfg> backend);

  AgentPtr Agent() const;
  // The assembled agent (or null) and the generation it belongs to.
  std::pair<AgentPtr, uint64_t> AgentAndGeneration() const;
  // Stores built when the agent is still absent and no clear happened since generation
  // was read; gives the agent now cached, or null when a clear came in between.
  AgentPtr SetAgentIfCurrent(AgentPtr built, uint64_t generation);
  // Drops the assembled agent and starts a new generation.
  void ClearAgent();
  // Held while the agent is assembled, and by changes that must not run during that.
  std::unique_lock<std::mutex> LockBuild() { return std::unique_lock(buildMu_); }

  std::optional<HookOverrides> GetHookOverrides() const;
  // Replaces the overrides and drops the assembled agent.
  void SetHookOverrides(std::optional<HookOverrides> overrides);

 private:
  mutable std::mutex mu_;
  std::mutex buildMu_;
  std::shared_ptr<const AgentConfig> config_;
  AgentPtr agent_;
  uint64_t generation_ = 0;
  std::optional<HookOverrides> hookOverrides_;
};

using InstancePtr = std::shared_ptr<Instance>;

struct AgentInfo {
  std::string AgentID;
  std::optional<std::string> Name;
  std::string Model;
  std::optional<std::string> SystemPrompt;
  std::vector<std::string> Tools;
  std::vector<std::string> Subagents;
  std::vector<std::string> Middleware;
  std::vector<std::string> Hooks;
  std::string BackendType;
  std::optional<std::string> SandboxURL;
  bool HasInterruptOn = false;
  std::optional<std::vector<std::string>> Skills;  // absent list is written as null
  std::vector<std::string> LoadedSkills;
  std::optional<std::vector<std::string>> Memory;
  bool HasResponseFmt = false;
  bool CacheEnabled = false;
  bool Debug = false;
  std::optional<std::string> ContainerStatus;
  std::optional<std::string> ContainerError;
};

OrderedJSON ToJSON(const AgentInfo& v);

class Registry {
 public:
  void RegisterTemplate(const std::string& agentID, AgentConfig config);
  std::vector<std::shared_ptr<const AgentConfig>> AllConfigs() const;
  size_t TemplateCount() const;
  core::Result<InstancePtr> GetOrClone(const std::string& agentID, const std::string& username);
  core::Result<> DeleteInstance(const std::string& agentID, const std::string& username);
  std::vector<AgentInfo> ListAgents(const std::string& username) const;
  core::Result<> UpdateHookOverrides(const std::string& agentID, const std::string& username, HookOverrides overrides);
  void InvalidateAllAgents();

  static AgentInfo instanceToInfo(const Instance& inst);
  static AgentInfo templateToInfo(const Template& tmpl);

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, Template> templates;
  // Keyed by the (agent id, user) pair rather than the joined scoped key, which is
  // ambiguous when either part contains ":" and would hand one user another's instance.
  std::map<std::pair<std::string, std::string>, InstancePtr> instances;
};

std::unique_ptr<Registry> NewRegistry();

std::string scopedKey(const std::string& agentID, const std::string& username);

}  // namespace agent
