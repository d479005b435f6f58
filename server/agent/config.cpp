/*
 * Converts agent definitions between JSON and the config records. Each reader checks that its
 * value is an object, copies known keys through core::json::Read, and stops at the first error,
 * passing it up unchanged. Optional parts (sub-agents, backend, skills, pricing, interrupt_on,
 * memory) are read only when their key is present and not null. The writers rebuild an ordered
 * tree, so the keys come out in a fixed order.
 */
#include "agent/config.h"

namespace agent {

using core::json::Read;

// A string model is returned as is. An object gives "provider:model" when both are non-empty
// texts, otherwise whichever one is non-empty, otherwise "". For example,
// {"provider":"ollama","model":"llama3.1:8b"} gives "ollama:llama3.1:8b". Any other JSON type
// gives "".
std::string AgentConfig::ModelStr() const {
  if (Model.is_string()) return Model.get<std::string>();
  if (!Model.is_object()) return "";
  // A key that is missing or not a string counts as empty, so {"provider":5,"model":"x"} gives
  // "x".
  auto text = [&](const char* key) {
    auto it = Model.find(key);
    return it != Model.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string provider = text("provider");
  std::string model = text("model");
  if (!provider.empty() && !model.empty()) return provider + ":" + model;
  if (!model.empty()) return model;
  return provider;
}

// Reads one key into a field and returns the read's error from the enclosing function. It can only
// be used in functions that return a core::Result, and r stays local to its own if.
#define READ(obj, key, field) \
  if (auto r = Read(obj, key, field); !r) return core::Fail(r.error())

namespace {

// The error names the value's JSON type and the record that was expected, so callers can tell
// which level of the definition was wrong.
core::Result<> requireObject(const JSON& v, std::string_view what) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into {}", core::TypeName(v), what));
  return {};
}

// Fields are read in this order, and the first key that fails aborts the whole sub-agent.
core::Result<SubAgentCfg> subAgentFromJSON(const JSON& v) {
  if (auto r = requireObject(v, "a sub-agent"); !r) return core::Fail(r.error());
  SubAgentCfg s;
  READ(v, "name", s.Name);
  READ(v, "description", s.Description);
  READ(v, "system_prompt", s.SystemPrompt);
  READ(v, "tools", s.Tools);
  READ(v, "model", s.Model);
  return s;
}

}  // namespace

// The key names here match the ones ToJSON(BackendCfg) writes, so a written backend reads back
// into the same record.
core::Result<BackendCfg> BackendCfgFromJSON(const JSON& v) {
  if (auto r = requireObject(v, "a backend"); !r) return core::Fail(r.error());
  BackendCfg b;
  READ(v, "type", b.Type);
  READ(v, "workdir", b.Workdir);
  READ(v, "timeout", b.Timeout);
  READ(v, "max_output_bytes", b.MaxOutputBytes);
  READ(v, "docker_host", b.DockerHost);
  READ(v, "image", b.Image);
  READ(v, "container_name", b.ContainerName);
  return b;
}

namespace {

// {"model-name": {"input_per_mtok": 2.5, "output_per_mtok": 10}, ...}
core::Result<Pricing> pricingFromJSON(const JSON& v) {
  if (auto r = requireObject(v, "pricing"); !r) return core::Fail(r.error());
  Pricing out;
  // Every key is a model name. A price that is not an object fails the whole pricing block, not
  // just that model.
  for (const auto& [model, price] : v.items()) {
    if (auto r = requireObject(price, "a model's price"); !r) return core::Fail(r.error());
    ModelPrice p;
    READ(price, "input_per_mtok", p.InputPerMTok);
    READ(price, "output_per_mtok", p.OutputPerMTok);
    out[model] = p;
  }
  return out;
}

// "interrupt_on": a list of tool names, or a map from tool name to true (false leaves
// the tool out).
core::Result<std::vector<std::string>> interruptOnFromJSON(const JSON& v) {
  // In the array form, every element must be a string, and order and duplicates are kept. In the
  // object form, only entries set to true are kept: {"execute":true,"write_file":false} gives
  // ["execute"]. A non-bool value fails.
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& name : v) {
      if (!name.is_string()) return core::Fail(core::json::TypeError("interrupt_on", name, "tool name"));
      out.push_back(name.get<std::string>());
    }
    return out;
  }
  if (!v.is_object()) return core::Fail(core::json::TypeError("interrupt_on", v, "list of tool names"));
  for (const auto& [name, on] : v.items()) {
    if (!on.is_boolean()) return core::Fail(core::json::TypeError("interrupt_on", on, "bool"));
    if (on.get<bool>()) out.push_back(name);
  }
  return out;
}

}  // namespace

// Any failure returns only the error, and the partly filled config is dropped.
core::Result<AgentConfig> AgentConfigFromJSON(const JSON& v) {
  if (auto r = requireObject(v, "an agent definition"); !r) return core::Fail(r.error());
  AgentConfig c;
  READ(v, "name", c.Name);
  READ(v, "model", c.Model);
  READ(v, "system_prompt", c.SystemPrompt);
  READ(v, "tools", c.Tools);
  READ(v, "middleware", c.Middleware);
  READ(v, "debug", c.Debug);
  // Null and absent are treated alike: Subagents stays empty. A single bad sub-agent fails the
  // whole definition.
  if (const JSON* subs = core::json::Find(v, "subagents"); subs && !subs->is_null()) {
    if (!subs->is_array()) return core::Fail(core::json::TypeError("subagents", *subs, "array"));
    for (const auto& item : *subs) {
      auto s = subAgentFromJSON(item);
      if (!s) return core::Fail(s.error());
      c.Subagents.push_back(std::move(*s));
    }
  }
  if (const JSON* b = core::json::Find(v, "backend"); b && !b->is_null()) {
    auto backend = BackendCfgFromJSON(*b);
    if (!backend) return core::Fail(backend.error());
    // The record is stored behind a pointer to const so it can be shared. A later change replaces
    // the pointer rather than editing the record.
    c.Backend = std::make_shared<const BackendCfg>(std::move(*backend));
  }
  // Skills must be an object when present. Its Paths stays unset unless "paths" is read into it,
  // which is how ToJSON tells null apart from [].
  if (const JSON* s = core::json::Find(v, "skills"); s && !s->is_null()) {
    if (auto r = requireObject(*s, "skills"); !r) return core::Fail(r.error());
    SkillsCfg skills;
    READ(*s, "paths", skills.Paths);
    c.Skills = std::make_shared<const SkillsCfg>(std::move(skills));
  }
  if (const JSON* p = core::json::Find(v, "pricing"); p && !p->is_null()) {
    auto prices = pricingFromJSON(*p);
    if (!prices) return core::Fail(prices.error());
    c.Prices = std::move(*prices);
  }
  if (const JSON* g = core::json::Find(v, "interrupt_on"); g && !g->is_null()) {
    auto gated = interruptOnFromJSON(*g);
    if (!gated) return core::Fail(gated.error());
    c.InterruptOn = std::move(*gated);
  }
  if (const JSON* m = core::json::Find(v, "memory"); m && !m->is_null()) {
    if (auto r = requireObject(*m, "memory"); !r) return core::Fail(r.error());
    MemoryCfg memory;
    READ(*m, "paths", memory.Paths);
    READ(*m, "initial_content", memory.InitialContent);
    c.Memory = std::make_shared<const MemoryCfg>(std::move(memory));
  }
  return c;
}

// All three keys go through the same READ step, and the first failure is returned.
core::Result<HookOverrides> HookOverridesFromJSON(const JSON& v) {
  if (auto r = requireObject(v, "hook overrides"); !r) return core::Fail(r.error());
  HookOverrides h;
  READ(v, "remove", h.Remove);
  READ(v, "add", h.Add);
  READ(v, "config", h.Config);
  return h;
}

#undef READ

namespace {

// An unset list is written as null and an empty list as [], so the two cases stay distinct in the
// output.
OrderedJSON stringsOrNull(const std::optional<std::vector<std::string>>& v) {
  return v ? OrderedJSON(*v) : OrderedJSON();
}

}  // namespace

OrderedJSON ToJSON(const BackendCfg& v) {
  return OrderedJSON{{"type", v.Type},
                     {"workdir", v.Workdir},
                     {"timeout", v.Timeout},
                     {"max_output_bytes", v.MaxOutputBytes},
                     {"docker_host", v.DockerHost},
                     {"image", v.Image},
                     {"container_name", v.ContainerName}};
}

// The backend, skills and memory keys are always written, as null when unset. Pricing and
// interrupt_on are written only when non-empty. AgentConfigFromJSON treats null and absent alike,
// so both forms read back the same.
OrderedJSON ToJSON(const AgentConfig& v) {
  OrderedJSON subs = OrderedJSON::array();
  for (const auto& s : v.Subagents)
    subs.push_back(OrderedJSON{{"name", s.Name},
                               {"description", s.Description},
                               {"system_prompt", s.SystemPrompt},
                               {"tools", s.Tools},
                               {"model", s.Model}});
  OrderedJSON o = OrderedJSON::object();
  o["name"] = v.Name;
  // Model is copied whatever its type, so a model that would fail ModelStr is still written back
  // unchanged.
  o["model"] = OrderedJSON(v.Model);
  o["system_prompt"] = v.SystemPrompt;
  o["tools"] = v.Tools;
  o["middleware"] = v.Middleware;
  o["subagents"] = std::move(subs);
  o["backend"] = v.Backend ? ToJSON(*v.Backend) : OrderedJSON();
  o["skills"] = v.Skills ? OrderedJSON{{"paths", stringsOrNull(v.Skills->Paths)}} : OrderedJSON();
  o["memory"] = v.Memory ? OrderedJSON{{"paths", stringsOrNull(v.Memory->Paths)},
                                       {"initial_content", OrderedJSON(JSON(v.Memory->InitialContent))}}
                         : OrderedJSON();
  o["debug"] = v.Debug;
  if (!v.Prices.empty()) {
    OrderedJSON prices = OrderedJSON::object();
    for (const auto& [model, p] : v.Prices)
      prices[model] = OrderedJSON{{"input_per_mtok", p.InputPerMTok}, {"output_per_mtok", p.OutputPerMTok}};
    o["pricing"] = std::move(prices);
  }
  // When the list is empty the key is left out. Reading the output back then leaves InterruptOn
  // empty as well.
  if (!v.InterruptOn.empty()) o["interrupt_on"] = v.InterruptOn;
  return o;
}

OrderedJSON ToJSON(const HookOverrides& v) {
  // Config is null when no settings were given, and it is written as null.
  return OrderedJSON{{"remove", v.Remove}, {"add", v.Add}, {"config", OrderedJSON(v.Config)}};
}

}  // namespace agent
