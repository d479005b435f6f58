// The hook and skill catalogues and the stored traces.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/hook_catalogue.h"
#include "core/log.h"
#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;
namespace fs = std::filesystem;

// Lists the catalogue entries in the catalogue's own order, with the same five fields each.
void agentHandler::availableHooks(ResponseWriter& w, Request&) {
  core::OrderedJSON hooks = core::OrderedJSON::array();
  for (const auto& e : agent::HookCatalogue())
    hooks.push_back(core::OrderedJSON{{"name", e.Name},
                                      {"description", e.Description},
                                      {"phases", e.Phases},
                                      {"configurable", e.Configurable},
                                      {"tools", e.Tools}});
  writeJSON(w, 200, core::OrderedJSON{{"hooks", std::move(hooks)}});
}

namespace {

// Gives an empty view when the text is all whitespace; for example "  a b \n" gives "a b".
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Reads the block between the first two "---" markers, wherever they occur in the text; with fewer
// than two markers every field stays empty.
SkillFrontmatter parseSkillFrontmatter(std::string_view text) {
  SkillFrontmatter out;
  size_t first = text.find("---");
  if (first == std::string_view::npos) return out;
  size_t second = text.find("---", first + 3);
  if (second == std::string_view::npos) return out;
  std::string_view block = trimSpace(text.substr(first + 3, second - first - 3));
  std::string key;
  size_t pos = 0;
  // The bound is <= so a last line with no newline is still read; pos then passes the end by one
  // and the loop stops.
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    // List items are kept only while the last key seen is sample-prompts, since key carries over
    // from line to line.
    if (t.starts_with("- ") && key == "sample-prompts") {
      out.SamplePrompts.emplace_back(t.substr(2));
      continue;
    }
    size_t colon = line.find(':');
    // A key line needs a colon after at least one character and no indent on the raw line;
    // indented lines with colons fall through to the continuation branch.
    if (colon != std::string_view::npos && colon >= 1 && line[0] != ' ' && line[0] != '\t') {
      key = std::string(trimSpace(line.substr(0, colon)));
      std::string value(trimSpace(line.substr(colon + 1)));
      // A ">" or "|" value leaves the field unset, but key is already updated, so the indented
      // lines that follow can be joined onto it.
      if (value == ">" || value == "|") continue;
      if (key == "name") out.Name = value;
      else if (key == "description") out.Description = value;
      else if (key == "icon") out.Icon = value;
      continue;
    }
    // Only description takes continuation lines, joined by single spaces: "description: >", "
    // Reads files", "  and writes" give "Reads files and writes".
    if (key == "description" && (line.starts_with("  ") || line.starts_with("\t"))) {
      if (!out.Description.empty()) out.Description.push_back(' ');
      out.Description.append(t);
    }
  }
  return out;
}

void agentHandler::availableSkills(ResponseWriter& w, Request&) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  // Distinct skill paths across all configs, in first-seen order.
  for (const auto& cfg : deps.Registry->AllConfigs()) {
    if (!cfg || !cfg->Skills || !cfg->Skills->Paths) continue;
    for (const auto& p : *cfg->Skills->Paths)
      if (seen.insert(p).second) paths.push_back(p);
  }
  fs::path base = fs::path(deps.AppConfig.ConfigPath).parent_path();
  // Relative paths are resolved against the config file's directory, or the working directory when
  // the config path has none.
  if (base.empty()) base = ".";

  core::OrderedJSON skills = core::OrderedJSON::array();
  for (const auto& p : paths) {
    fs::path dir = fs::path(p).is_absolute() ? fs::path(p) : (base / p).lexically_normal();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // Iteration stops at the first error; the whole directory is then logged and skipped,
    // including entries already read.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
      core::Logf("skills: cannot read {}: {}", dir.string(), ec.message());
      continue;
    }
    // Sorted by file name so the output order does not depend on the directory's iteration order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      std::error_code sec;
      // Symlinks are skipped, as is any entry whose type cannot be read.
      if (!e.is_directory(sec) || e.is_symlink(sec)) continue;
      std::ifstream in(e.path() / "SKILL.md", std::ios::binary);
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      if (in.bad()) continue;
      SkillFrontmatter fm = parseSkillFrontmatter(text.str());
      // A skill without a name in its frontmatter is named after its directory.
      std::string name = fm.Name.empty() ? e.path().filename().string() : fm.Name;
      skills.push_back(core::OrderedJSON{
          {"name", name}, {"description", fm.Description}, {"sample_prompts", fm.SamplePrompts}, {"icon", fm.Icon}});
    }
  }
  writeJSON(w, 200, core::OrderedJSON{{"skills", std::move(skills)}});
}

namespace {

// A decimal integer: an optional sign and digits only.
std::optional<long long> parseDecimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Rejects empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Stops before v * 10 + 9 could overflow, so values near LLONG_MAX are rejected too; "-5"
    // gives -5, "1e3" gives nullopt.
    if (v > (LLONG_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

void agentHandler::traces(ResponseWriter& w, Request& r, const std::string& rest) {
  if (r.Method != "GET") return http::MethodNotAllowed(w);
  std::string_view id = rest;
  // "/abc" asks for trace "abc"; an empty rest asks for the recent list.
  if (id.starts_with("/")) id.remove_prefix(1);
  // Admins read every run's trace; others only their own (another's is "not found").
  const Caller caller = resolveCaller(deps, r);
  const tracing::TraceReader reader{caller.User, caller.Admin};
  if (!id.empty()) {
    if (!deps.TraceStore) return writeJSONError(w, 404, "trace not found");
    auto t = deps.TraceStore->Find(std::string(id), reader);
    // An error from the store gives 500; an empty result, whether the trace is absent or belongs
    // to another user, gives 404.
    if (!t) return writeJSONError(w, 500, t.error().Text());
    if (!*t) return writeJSONError(w, 404, "trace not found");
    return writeJSON(w, 200, **t);
  }
  int limit = 50;
  if (auto q = r.Query("limit")) {
    // "limit=0" or "limit=abc" keeps the default 50; a larger value is clamped to INT_MAX.
    if (auto n = parseDecimal(*q); n && *n >= 1) limit = static_cast<int>(std::min<long long>(*n, INT_MAX));
  }
  // With no trace store, a single trace is 404 but the list is simply empty.
  if (!deps.TraceStore) return writeJSON(w, 200, core::OrderedJSON::array());
  auto list = deps.TraceStore->Recent(limit, reader);
  if (!list) return writeJSONError(w, 500, list.error().Text());
  writeJSON(w, 200, *list);
}

}  // namespace handlers
