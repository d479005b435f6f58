#pragma once
// The agents file: a YAML document with a "defaults" section merged into every entry of
// its "agents" section. Read once at start-up; each entry becomes an agent definition.

#include <map>
#include <string>

#include <yaml-cpp/yaml.h>

#include "agent/config.h"
#include "core/error.h"

namespace config {

// The whole file; other top-level keys are ignored.
struct YAMLConfig {
  YAML::Node Defaults;  // mapping; may be absent
  YAML::Node Agents;    // mapping from agent id to mapping; may be absent
};

// The definitions of the file, by agent id. Errors: "reading agents.yaml: %w",
// "parsing agents.yaml: %w", "agent %q: %w" (the prefixes name agents.yaml whatever the
// path). One bad entry fails the whole load.
core::Result<std::map<std::string, agent::AgentConfig>> LoadAgentsYAML(const std::string& path);

// A new mapping: the defaults, overwritten by the entry's values; a mapping found in both
// places is merged one level deep, the entry's keys winning. Neither input changes.
YAML::Node applyDefaults(const YAML::Node& entry, const YAML::Node& defaults);

// The definition read from one merged entry; the reader's error unchanged on failure.
core::Result<agent::AgentConfig> parseAgentConfig(const YAML::Node& merged);

// The YAML value as JSON: scalars typed as YAML resolves them (null, bool, integer,
// float, else text; quoted scalars are always text). Fails for a value nested deeper than
// 256 levels or expanding (through aliases) to more than 100,000 values.
core::Result<core::JSON> YAMLToJSON(const YAML::Node& node);

}  // namespace config
