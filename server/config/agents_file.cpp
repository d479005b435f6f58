/*
 * Loads the agents file into agent configurations keyed by agent id. LoadAgentsYAML first checks
 * shapes: the root must be a mapping, "defaults" and "agents" must be mappings or null, each entry
 * a mapping or null, and every key a scalar. Only then does it convert anything. Each entry is
 * merged with the defaults by applyDefaults and converted by readEntry into a JSON record, which
 * AgentConfigFromJSON turns into the configuration. One Expansion budget is shared by every entry
 * of the file.
 */
#include "config/agents_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"

namespace config {
namespace {

// A tag of "?" or an empty one counts as plain; any other tag keeps the scalar from plain
// resolution.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

std::optional<core::JSON> resolvePlainScalar(const std::string& s) {
  // An empty scalar resolves to null, which also guarantees s[0] exists below.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return core::JSON(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return core::JSON(true);
  if (s == "false" || s == "False" || s == "FALSE") return core::JSON(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return core::JSON(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return core::JSON(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return core::JSON(std::nan(""));
  // Integers: decimal with an optional sign, 0x hexadecimal, 0o octal.
  {
    std::string body = s;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
      neg = body[0] == '-';
      body = body.substr(1);
    }
    int base = 10;
    // The prefix is looked for after the sign: "-0x1F" gives base 16, body "1F", and -31. A bare
    // "0x" leaves an empty body, fails the float check on 'x', and stays text.
    if (body.starts_with("0x")) base = 16, body = body.substr(2);
    else if (body.starts_with("0o")) base = 8, body = body.substr(2);
    bool digits = !body.empty();
    for (char c : body) {
      // Base 10 accepts 0-9 and base 8 only 0-7, so "0o9" is not an integer.
      bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c < '0' + base);
      if (!ok) digits = false;
    }
    if (digits) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(body.c_str(), &end, base);
      // On overflow strtoll sets errno and the text falls through to the float path:
      // "99999999999999999999" becomes the double 1e20.
      if (errno == 0 && *end == '\0') return core::JSON(static_cast<int64_t>(neg ? -v : v));
    }
  }
  // Floats: digits with a point and/or an exponent.
  {
    bool hasDigit = false, ok = true;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // A sign is allowed only at the start or right after an exponent letter, so "1-2" is
      // rejected while "1.5e-3" passes.
      if (std::isdigit(static_cast<unsigned char>(c))) hasDigit = true;
      else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && (i == 0 || s[i - 1] == 'e' || s[i - 1] == 'E'))) {
      } else ok = false;
    }
    if (ok && hasDigit) {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod must use the whole text: "1.2.3" passes the character check but stops at the second
      // point and stays text, and "e5" fails the same way.
      if (end && *end == '\0') return core::JSON(d);
    }
  }
  // No match means the caller keeps the scalar as text.
  return std::nullopt;
}

core::Result<std::string> keyText(const YAML::Node& key) {
  // Mark lines count from 0, hence the +1.
  if (!key.IsScalar()) return core::Fail(fmt::format("line {}: mapping keys must be texts", key.Mark().line + 1));
  return key.Scalar();
}

std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: return "a text";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    // Null and Undefined nodes both report "null".
    default: return "null";
  }
}

// YAML aliases let a short file name the same node many times, or name a node inside
// itself; expanded naively, "&a [*a]" recurses without end and ten levels of ten aliases
// make ten billion values. Every conversion therefore runs against a budget: values
// nest at most as deep as JSON reading accepts, and one load expands at most a fixed
// number of values in all (the defaults count again for every entry they are merged into).
class Expansion {
 public:
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kMaxValues = 100'000;

  // typed: scalars as YAML resolves them; else every scalar as text (the fields of the
  // definition that are texts or lists of texts take numbers and booleans as written).
  core::Result<core::JSON> Convert(const YAML::Node& n, bool typed) { return convert(n, typed, 0); }

  // Whether a conversion failed for the budget (conversions fail for nothing else).
  bool Exceeded() const { return exceeded; }

 private:
  size_t left = kMaxValues;
  bool exceeded = false;

  core::Result<core::JSON> convert(const YAML::Node& n, bool typed, int depth) {
    // The flag is set before returning so that the caller can tell budget failures from others.
    if (depth > kMaxDepth || left == 0) exceeded = true;
    if (depth > kMaxDepth)
      return core::Fail(fmt::format("line {}: values nest deeper than {} levels (an alias inside itself?)", n.Mark().line + 1, kMaxDepth));
    if (left == 0)
      return core::Fail(fmt::format("line {}: the definitions expand to more than {} values (aliases?)", n.Mark().line + 1, kMaxValues));
    // Every node costs one value, containers included: "[1, 2]" uses three.
    --left;
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: return core::JSON(nullptr);
      case YAML::NodeType::Scalar: return typed ? typedScalar(n) : textScalar(n);
      case YAML::NodeType::Sequence: {
        core::JSON a = core::JSON::array();
        for (const auto& item : n) {
          auto v = convert(item, typed, depth + 1);
          if (!v) return v;
          a.push_back(std::move(*v));
        }
        return a;
      }
      case YAML::NodeType::Map: {
        core::JSON o = core::JSON::object();
        for (const auto& kv : n) {
          // Keys that are not scalars are dropped here without an error.
          if (!kv.first.IsScalar()) continue;
          auto v = convert(kv.second, typed, depth + 1);
          if (!v) return v;
          // A repeated key overwrites the earlier value.
          o[kv.first.Scalar()] = std::move(*v);
        }
        return o;
      }
    }
    // Reached only for a node type that none of the cases names.
    return core::JSON(nullptr);
  }

  static core::JSON typedScalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    if (isPlain(n)) {
      if (auto r = resolvePlainScalar(n.Scalar())) return *r;
      // A plain scalar that resolves to nothing, such as "gpt-4", stays text.
      return n.Scalar();
    }
    // Only an explicit int, float, bool or null tag asks for resolution; "!!int abc" still gives
    // the text "abc", and any other tag leaves the scalar as text.
    if (tag.ends_with(":int") || tag.ends_with(":float") || tag.ends_with(":bool") || tag.ends_with(":null"))
      if (auto r = resolvePlainScalar(n.Scalar())) return *r;
    return n.Scalar();
  }

  static core::JSON textScalar(const YAML::Node& n) {
    if (isPlain(n)) {
      auto r = resolvePlainScalar(n.Scalar());
      // In text mode only null resolves: "name: ~" gives null, while "tools: 123" gives the text
      // "123".
      if (r && r->is_null()) return nullptr;
    }
    return n.Scalar();
  }
};

// The definition read from one merged entry, its values converted within the budget.
core::Result<agent::AgentConfig> readEntry(const YAML::Node& merged, Expansion& expansion) {
  core::JSON record = core::JSON::object();
  auto put = [&](core::JSON& into, const std::string& key, const YAML::Node& v, bool typed) -> core::Result<> {
    auto j = expansion.Convert(v, typed);
    if (!j) return core::Fail(j.error());
    into[key] = std::move(*j);
    return {};
  };
  if (merged.IsMap()) {
    for (const auto& kv : merged) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      core::Result<> done;
      if (key == "model" || key == "debug" || key == "pricing" || key == "interrupt_on") {
        done = put(record, key, v, true);
      } else if (key == "name" || key == "system_prompt" || key == "tools" || key == "middleware" ||
                 key == "subagents" || key == "skills" || key == "memory") {
        done = put(record, key, v, false);
      } else if (key == "backend" && v.IsMap()) {
        core::JSON b = core::JSON::object();
        for (const auto& bk : v) {
          // done starts as success; after the first failed put the remaining backend keys are
          // skipped and the error is returned at the check below.
          if (!bk.first.IsScalar() || !done) continue;
          const std::string& name = bk.first.Scalar();
          // Only timeout and max_output_bytes are typed; every other backend field is taken as
          // text.
          done = put(b, name, bk.second, name == "timeout" || name == "max_output_bytes");
        }
        record[key] = std::move(b);
      } else if (key == "backend") {
        // A backend that is not a mapping, such as a plain name, is converted typed.
        done = put(record, key, v, true);
      }
      // Keys not named above are ignored and never reach the record.
      if (!done) return core::Fail(done.error());
    }
  }
  return agent::AgentConfigFromJSON(record);
}

}  // namespace

// Each call gets a fresh budget.
core::Result<core::JSON> YAMLToJSON(const YAML::Node& n) { return Expansion().Convert(n, true); }

// The entry wins over the defaults, and mappings present on both sides merge one level deep.
// Defaults backend {type: local, timeout: 60} and entry backend {timeout: 5} give {type: local,
// timeout: 5}. An entry that is not a mapping yields the defaults alone.
YAML::Node applyDefaults(const YAML::Node& entry, const YAML::Node& defaults) {
  YAML::Node out(YAML::NodeType::Map);
  if (defaults.IsMap())
    for (const auto& kv : defaults) out[kv.first.Scalar()] = kv.second;
  if (!entry.IsMap()) return out;
  for (const auto& kv : entry) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& value = kv.second;
    const YAML::Node& cout = out;
    // Looked up through a const reference, so a key the defaults lack is not added to out by the
    // lookup.
    YAML::Node existing = cout[key];
    if (existing && existing.IsMap() && value.IsMap()) {
      YAML::Node merged(YAML::NodeType::Map);
      for (const auto& d : existing) merged[d.first.Scalar()] = d.second;
      for (const auto& a : value) merged[a.first.Scalar()] = a.second;
      // Deeper levels are not merged: a nested mapping inside backend replaces the default one
      // whole.
      out[key] = merged;
    } else {
      // Any other value replaces the default outright, a null one included.
      out[key] = value;
    }
  }
  return out;
}

// Each call gets its own budget, unlike a whole-file load.
core::Result<agent::AgentConfig> parseAgentConfig(const YAML::Node& merged) {
  Expansion expansion;
  return readEntry(merged, expansion);
}

core::Result<std::map<std::string, agent::AgentConfig>> LoadAgentsYAML(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("reading agents.yaml: {}", core::Error(fmt::format("open {}: {}", path, std::strerror(errno)))));
  std::stringstream text;
  text << in.rdbuf();
  // Only bad() counts as a read failure; an empty file is not an error.
  if (in.bad()) return core::Fail(core::Errorf("reading agents.yaml: {}", core::Error(fmt::format("read {}: {}", path, std::strerror(errno)))));

  auto parseErr = [](const std::string& why) { return core::Fail(core::Errorf("parsing agents.yaml: {}", core::Error(why))); };
  YAMLConfig file;
  try {
    YAML::Node root = YAML::Load(text.str());
    // An empty or null document leaves both sections unset, which ends in an empty result.
    if (root.IsDefined() && !root.IsNull()) {
      if (!root.IsMap())
        return parseErr(fmt::format("line {}: cannot read {} into the agents file", root.Mark().line + 1, kindName(root)));
      for (const auto& kv : root) {
        auto k = keyText(kv.first);
        if (!k) return parseErr(k.error().Text());
        if (*k == "defaults") file.Defaults = kv.second;
        // Other top-level keys are ignored.
        if (*k == "agents") file.Agents = kv.second;
      }
    }
    if (file.Defaults && !file.Defaults.IsNull() && !file.Defaults.IsMap())
      return parseErr(fmt::format("line {}: cannot read {} into defaults", file.Defaults.Mark().line + 1, kindName(file.Defaults)));
    if (file.Agents && !file.Agents.IsNull()) {
      if (!file.Agents.IsMap())
        return parseErr(fmt::format("line {}: cannot read {} into agents", file.Agents.Mark().line + 1, kindName(file.Agents)));
      for (const auto& kv : file.Agents) {
        auto k = keyText(kv.first);
        if (!k) return parseErr(k.error().Text());
        const YAML::Node& entry = kv.second;
        // A null entry is allowed and gets the defaults alone.
        if (!entry.IsNull() && !entry.IsMap())
          return parseErr(fmt::format("line {}: cannot read {} into the entry of agent {}", entry.Mark().line + 1,
                                      kindName(entry), core::Quote(*k)));
        for (const auto& field : entry.IsMap() ? entry : YAML::Node(YAML::NodeType::Map)) {
          // A key that is not a scalar fails here with its line; keyText is called only to build
          // that message.
          if (!field.first.IsScalar()) return parseErr(keyText(field.first).error().Text());
        }
      }
    }
    if (file.Defaults && file.Defaults.IsMap())
      for (const auto& kv : file.Defaults)
        if (!kv.first.IsScalar()) return parseErr(keyText(kv.first).error().Text());
  } catch (const YAML::Exception& e) {
    return parseErr(e.what());
  }

  std::map<std::string, agent::AgentConfig> out;
  // No agents section gives an empty map, and the load succeeds.
  if (!file.Agents || !file.Agents.IsMap()) return out;
  try {
    YAML::Node defaults = file.Defaults && file.Defaults.IsMap() ? file.Defaults : YAML::Node(YAML::NodeType::Map);
    Expansion expansion;  // one budget for the whole file
    for (const auto& kv : file.Agents) {
      const std::string id = kv.first.Scalar();
      auto cfg = readEntry(applyDefaults(kv.second, defaults), expansion);
      // Once the budget runs out every later conversion would fail too, so this is reported as a
      // parse error without the agent's name.
      if (!cfg && expansion.Exceeded()) return parseErr(cfg.error().Text());
      // Other failures come from the definition itself and are prefixed with the agent's id.
      if (!cfg) return core::Fail(core::Errorf("agent {}: {}", core::Quote(id), cfg.error()));
      // The map orders the result by agent id, whatever order the file used.
      out[id] = std::move(*cfg);
    }
  } catch (const YAML::Exception& e) {
    return parseErr(e.what());
  }
  return out;
}

}  // namespace config
