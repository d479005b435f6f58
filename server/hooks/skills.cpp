/*
 * Discovers skills for each run: for every configured directory the backend runs find for SKILL.md
 * files and cats each one. Each entry's name defaults to its parent directory, and YAML front
 * matter may override the name and the description. The finished list replaces the shared pointer
 * under the mutex in one step. ModifyRequest copies that pointer under the lock and appends one
 * line per skill to the system message, or inserts a system message when none leads.
 */
#include "hooks/skills.h"

#include <array>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "backend/sandbox.h"
#include "hooks/text_util.h"

namespace hooks {

namespace {

const RE2& frontMatterPattern() {
  // The front matter must open the text: a "---" line, then YAML captured lazily up to the first
  // following "---" line, so "---\nname: x\n---\nbody" captures "name: x\n".
  static const RE2 re(R"((?s)\A---\s*\n(.*?\n)---\s*\n)");
  return re;
}

// True when a plain (unquoted) YAML scalar reads as null, a boolean or a number rather
// than as text.
bool plainScalarIsNotText(const std::string& s) {
  static constexpr std::array<std::string_view, 20> words = {
      "",      "~",     "null",  "Null",  "NULL",   "true",   "True",   "TRUE",   "false",  "False",
      "FALSE", ".nan",  ".NaN",  ".NAN",  ".inf",   ".Inf",   ".INF",   "+.inf",  "+.Inf",  "+.INF"};
  static constexpr std::array<std::string_view, 3> negInf = {"-.inf", "-.Inf", "-.INF"};
  for (std::string_view w : words)
    if (s == w) return true;
  for (std::string_view w : negInf)
    if (s == w) return true;
  // Underscores are dropped before the number patterns, so "1_000" reads as the integer 1000 and
  // "2.5e3" as a float, while "v1" stays text.
  std::string plain;
  for (char c : s)
    if (c != '_') plain.push_back(c);
  static const RE2 integer(R"([-+]?(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+|[0-9]+))");
  static const RE2 floating(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  return RE2::FullMatch(plain, integer) || RE2::FullMatch(plain, floating);
}

// The text a YAML node holds, when it is one: a quoted or block scalar, one tagged as a
// string, or a plain scalar that does not read as null, boolean or number.
std::optional<std::string> yamlText(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
  const std::string& tag = n.Tag();
  // yaml-cpp tags quoted and block scalars "!" and untagged plain ones "?". So description: 42 is
  // ignored and the default stays, while description: "42" is used.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return n.Scalar();
  if (tag == "?" && !plainScalarIsNotText(n.Scalar())) return n.Scalar();
  return std::nullopt;
}

std::string skillsText(const std::vector<SkillEntry>& skills) {
  std::string text = "\n\nAvailable Skills:\n";
  for (const SkillEntry& s : skills)
    text += fmt::format("- [{}] {} \xE2\x86\x92 Read {} for full instructions\n", s.Name, s.Description, s.Path);
  return text;
}

}  // namespace

void applySkillFrontMatter(std::string_view text, SkillEntry& entry) {
  std::string yamlPart;
  if (!RE2::PartialMatch(text, frontMatterPattern(), &yamlPart)) return;
  try {
    YAML::Node doc = YAML::Load(yamlPart);
    if (!doc.IsMap()) return;
    if (auto name = yamlText(doc["name"])) entry.Name = *name;
    if (auto desc = yamlText(doc["description"])) entry.Description = std::string(trimSpace(*desc));
  } catch (const std::exception&) {
    // Not readable YAML: the defaults stand.
  }
}

std::shared_ptr<SkillsHook> NewSkillsHook(backend::BackendPtr backend, std::vector<std::string> paths) {
  return std::make_shared<SkillsHook>(std::move(backend), std::move(paths));
}

core::Result<> SkillsHook::BeforeAgent(const core::Context& ctx, agent::AgentState&) {
  // Built apart from the shared list, so readers never see a half-filled vector. A discovery that
  // finds nothing still replaces the old list with an empty one.
  auto found = std::make_shared<std::vector<SkillEntry>>();
  for (const std::string& dir : paths) {
    std::string find = fmt::format("find {} -name SKILL.md -type f 2>/dev/null", backend::shellQuoteOperand(dir));
    backend::ExecuteResponse r = backend->Execute(ctx, find);
    std::string_view out = trimSpace(r.Output);
    if (r.ExitCode != 0 || out.empty()) continue;
    for (std::string_view line : splitAll(out, "\n")) {
      std::string file(trimSpace(line));
      if (file.empty()) continue;
      backend::ExecuteResponse cat = backend->Execute(ctx, "cat " + backend::shellQuoteOperand(file));
      if (cat.ExitCode != 0) continue;
      SkillEntry entry;
      entry.Path = file;
      std::vector<std::string_view> pieces = splitAll(file, "/");
      // The default name is the parent directory: "/ws/skills/pdf/SKILL.md" gives "pdf", while a
      // bare "SKILL.md" leaves the name empty.
      if (pieces.size() >= 2) entry.Name = std::string(pieces[pieces.size() - 2]);
      applySkillFrontMatter(cat.Output, entry);
      found->push_back(std::move(entry));
    }
  }
  std::lock_guard lock(mu);
  skills = std::move(found);
  return {};
}

std::vector<SkillEntry> SkillsHook::Skills() const {
  std::lock_guard lock(mu);
  return *skills;
}

core::Result<agent::Messages> SkillsHook::ModifyRequest(const core::Context&, agent::Messages messages) {
  std::shared_ptr<const std::vector<SkillEntry>> list;
  {
    std::lock_guard lock(mu);
    // Only the pointer is copied under the lock; the list it points to is never changed
    // afterwards, so it is read without holding the mutex.
    list = skills;
  }
  if (list->empty()) return messages;
  std::string text = skillsText(*list);
  if (!messages.empty() && messages.front().Role == "system") {
    messages.front().Content += text;
  } else {
    messages.insert(messages.begin(), agent::System(std::move(text)));
  }
  return messages;
}

}  // namespace hooks
