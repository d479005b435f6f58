// Request bodies: the first JSON value of the text, read by the lenient readers the way
// the handlers read an agent definition, a create request, the messages of a run, hook
// overrides and a tool registration. Properties: the readers never throw; nothing
// nested deeper than kMaxJSONDepth is read; a text that holds one whole value reads the
// same with ParseWhole as with ParseFirst; what Dump writes reads back to an equal value;
// a definition or a conversation written by ToJSON reads back to an equal one.

#include <algorithm>
#include <cstdint>
#include <exception>

#include "agent/config.h"
#include "agent/types.h"
#include "common.h"
#include "core/json.h"

namespace {

using core::JSON;
using core::json::Read;

// The fields of a create request, read as the create handler reads them.
struct CreateRequest {
  std::string AgentID;
  std::string Name;
  JSON Model;
  std::string SystemPrompt;
  std::vector<std::string> Tools;
  bool Debug = false;
};

core::Result<CreateRequest> decodeCreate(const JSON& v) {
  CreateRequest req;
  if (v.is_null()) return req;
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into the agent definition", core::TypeName(v)));
  for (auto r : {Read(v, "agent_id", req.AgentID), Read(v, "name", req.Name), Read(v, "model", req.Model),
                 Read(v, "system_prompt", req.SystemPrompt), Read(v, "tools", req.Tools), Read(v, "debug", req.Debug)})
    if (!r) return core::Fail(r.error());
  return req;
}

// Every scalar reader on one key, so each type check meets every kind of value.
void readAllKinds(const JSON& v, std::string_view key) {
  std::string s;
  bool b = false;
  int64_t i64 = 0;
  int i = 0;
  double d = 0;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> maybeList;
  std::map<std::string, std::string> strings;
  JSON any;
  (void)Read(v, key, s);
  (void)Read(v, key, b);
  (void)Read(v, key, i64);
  (void)Read(v, key, i);
  (void)Read(v, key, d);
  (void)Read(v, key, list);
  (void)Read(v, key, maybeList);
  (void)Read(v, key, strings);
  (void)Read(v, key, any);
}

// Numbers compare by value: "-0" reads back as the integer 0, which equals -0.0.
// Depth of nesting of arrays and objects ([[1]] is 2), without recursion.
size_t depthOf(const JSON& root) {
  size_t deepest = 0;
  std::vector<std::pair<const JSON*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.push_back({&child, d + 1});
  }
  return deepest;
}

void checkDumpReadsBack(const JSON& v) {
  std::string once = core::Dump(v);
  auto again = core::ParseFirst(once);
  FUZZ_CHECK(again.has_value(), once, again ? "" : again.error().Text());
  FUZZ_CHECK(*again == v, once, core::Dump(*again));
}

void checkDefinitionRoundTrip(const agent::AgentConfig& cfg) {
  std::string written = core::Dump(agent::ToJSON(cfg));
  auto parsed = core::ParseFirst(written);
  FUZZ_CHECK(parsed.has_value(), written);
  auto back = agent::AgentConfigFromJSON(*parsed);
  FUZZ_CHECK(back.has_value(), written, back ? "" : back.error().Text());
  FUZZ_CHECK(agent::ToJSON(*back) == agent::ToJSON(cfg), written, core::Dump(agent::ToJSON(*back)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  core::Result<JSON> parsed = [&]() -> core::Result<JSON> {
    try {
      return core::ParseFirst(text);
    } catch (const std::exception& e) {
      FUZZ_CHECK(false, "ParseFirst threw", e.what());
    }
    return core::Fail("unreachable");
  }();
  auto whole = core::ParseWhole(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty());
    FUZZ_CHECK(!whole.has_value(), text);
    return 0;
  }
  const JSON& v = *parsed;
  FUZZ_CHECK(depthOf(v) <= core::kMaxJSONDepth, text);
  if (whole) FUZZ_CHECK(*whole == v, text);
  try {
    checkDumpReadsBack(v);

    (void)decodeCreate(v);
    if (auto cfg = agent::AgentConfigFromJSON(v)) {
      checkDefinitionRoundTrip(*cfg);
      (void)cfg->ModelStr();
    }
    (void)agent::HookOverridesFromJSON(v);
    (void)agent::BackendCfgFromJSON(v);
    if (const JSON* b = core::json::Find(v, "backend")) (void)agent::BackendCfgFromJSON(*b);

    // A run's body: the conversation, as a list or under "messages".
    for (const JSON* list : {&v, core::json::Find(v, "messages")}) {
      if (!list) continue;
      if (auto msgs = agent::MessagesFromJSON(*list)) {
        (void)msgs->Validate();
        (void)msgs->ValidateUserInput();
        (void)msgs->EstimateTokens();
        std::string written = core::Dump(agent::ToJSON(*msgs));
        auto back = core::ParseFirst(written);
        FUZZ_CHECK(back.has_value(), written);
        auto again = agent::MessagesFromJSON(*back);
        FUZZ_CHECK(again.has_value(), written, again ? "" : again.error().Text());
        FUZZ_CHECK(agent::ToJSON(*again) == agent::ToJSON(*msgs), written);
      }
    }

    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) readAllKinds(v, it.key());
      // Keys that match only regardless of letter case.
      readAllKinds(v, "NAME");
      readAllKinds(v, "Model");
    }
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "a reader threw", e.what());
  }
  return 0;
}
