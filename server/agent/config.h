#pragma once
// The definition of an agent, as written in the agents file or sent to the API.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace agent {

using core::JSON;
using core::OrderedJSON;

struct SubAgentCfg {
  std::string Name;
  std::string Description;
  std::string SystemPrompt;
  std::vector<std::string> Tools;
  std::string Model;
};

struct BackendCfg {
  std::string Type;  // "local" or "docker"
  std::string Workdir;
  double Timeout = 0;  // seconds
  int64_t MaxOutputBytes = 0;
  std::string DockerHost;
  std::string Image;
  std::string ContainerName;
};

struct SkillsCfg {
  std::optional<std::vector<std::string>> Paths;  // absent list is written as null
};

struct MemoryCfg {
  std::optional<std::vector<std::string>> Paths;
  std::map<std::string, std::string> InitialContent;  // kept with the definition, read by nothing
};

// What a model's tokens cost, in US dollars per million.
struct ModelPrice {
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
};

// Prices by model name, as the "pricing" key of a definition gives them.
using Pricing = std::map<std::string, ModelPrice>;

// Sub-records are shared between a template and its instances and never changed in
// place: switching a backend replaces the pointer.
struct AgentConfig {
  std::string Name;
  JSON Model;  // a text, a record, or anything else (kept; resolution then fails); null when absent
  std::string SystemPrompt;
  std::vector<std::string> Tools;
  std::vector<std::string> Middleware;
  std::vector<SubAgentCfg> Subagents;
  std::shared_ptr<const BackendCfg> Backend;
  std::shared_ptr<const SkillsCfg> Skills;
  std::shared_ptr<const MemoryCfg> Memory;
  bool Debug = false;
  // Prices of the models the agent may call; traces then carry what a run cost.
  Pricing Prices;
  // Tools whose calls wait for a person's approval before they run ("interrupt_on").
  std::vector<std::string> InterruptOn;

  // The model specification as one text ("ollama:llama3.1:8b", "proxy:name").
  std::string ModelStr() const;
};

struct HookOverrides {
  std::vector<std::string> Remove;
  std::vector<std::string> Add;
  JSON Config;  // per-hook settings; null when absent
};

// Lenient readers from a JSON value (request bodies; the agents file is read as the same tree).
core::Result<AgentConfig> AgentConfigFromJSON(const JSON& v);
core::Result<BackendCfg> BackendCfgFromJSON(const JSON& v);
core::Result<HookOverrides> HookOverridesFromJSON(const JSON& v);

OrderedJSON ToJSON(const AgentConfig& v);
OrderedJSON ToJSON(const BackendCfg& v);
OrderedJSON ToJSON(const HookOverrides& v);

}  // namespace agent
