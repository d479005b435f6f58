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
  void SetAgent(AgentPtr agent);
  // Stores built only if the agent is still absent, so the last completed assembly wins
  // over none but never over a newer clear; gives the agent now cached.
  AgentPtr SetAgentIfAbsent(AgentPtr built);

  std::optional<HookOverrides> GetHookOverrides() const;
  void SetHookOverrides(std::optional<HookOverrides> overrides);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const AgentConfig> config_;
  AgentPtr agent_;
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
std::vector<std::string> defaultHookNames(const AgentConfig& config);

}  // namespace agent
