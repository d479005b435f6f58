/*
 * Turns stored text back into values: trace JSON, run records and change data. StoredTraceList and
 * ParseStoredRuns stop at the first text that fails and return only its error, never a partial
 * list.
 */
#include "storage/stored_forms.h"

namespace storage {

core::Result<core::OrderedJSON> ParseStoredTrace(const std::string& text) {
  // Parsed with exceptions off: bad text yields a discarded value, checked next, instead of
  // throwing.
  auto j = core::OrderedJSON::parse(text, nullptr, false);
  if (j.is_discarded()) return core::Fail("stored trace: not JSON");
  return j;
}

core::Result<core::OrderedJSON> StoredTraceList(const std::vector<std::string>& texts) {
  core::OrderedJSON out = core::OrderedJSON::array();
  for (const auto& text : texts) {
    auto j = ParseStoredTrace(text);
    if (!j) return core::Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

core::Result<> FillStoredChanges(std::vector<core::Change>& changes, const std::vector<std::string>& texts) {
  // texts is indexed by each change's position, so it needs at least as many entries; on a failure
  // the changes before it are already filled.
  for (size_t i = 0; i < changes.size(); ++i) {
    auto data = core::ParseFirst(texts[i]);
    if (!data) return core::Fail(core::Errorf("stored change {}: {}", changes[i].Seq, data.error()));
    changes[i].Data = std::move(*data);
  }
  return {};
}

core::Result<runs::Record> ParseStoredRun(const std::string& text) {
  auto j = core::ParseWhole(text);
  if (!j) return core::Fail(core::Errorf("stored run: {}", j.error()));
  return runs::RecordFromStoredJSON(*j);
}

core::Result<std::vector<runs::Record>> ParseStoredRuns(const std::vector<std::string>& texts) {
  std::vector<runs::Record> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto r = ParseStoredRun(text);
    if (!r) return core::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace storage
