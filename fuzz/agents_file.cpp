// The agents file: the input is written to an in-memory file and read by LoadAgentsYAML,
// as at start-up. Properties: no exception leaves the reader; every definition it gives
// reads back equal from what ToJSON writes (once written: Dump replaces bytes that are
// not UTF-8); the YAML-to-JSON conversion of the whole document either refuses it or
// writes JSON that reads back.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "agent/config.h"
#include "common.h"
#include "config/agents_file.h"

namespace {

// One memory-backed file, rewritten for each input and read through /proc.
const std::string& scratchFile() {
  static const std::string path = [] {
    int fd = memfd_create("agents.yaml", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void writeScratch(std::string_view text) {
  static const int fd = std::stoi(scratchFile().substr(std::string("/proc/self/fd/").size()));
  if (ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  writeScratch(text);
  core::Result<std::map<std::string, agent::AgentConfig>> loaded = core::Fail("unset");
  try {
    loaded = config::LoadAgentsYAML(scratchFile());
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "LoadAgentsYAML threw", e.what());
  }
  if (!loaded) {
    const std::string& why = loaded.error().Text();
    FUZZ_CHECK(why.starts_with("parsing agents.yaml: ") || why.starts_with("agent "), why);
  } else {
    for (const auto& [id, cfg] : *loaded) {
      std::string written = core::Dump(agent::ToJSON(cfg));
      auto parsed = core::ParseFirst(written);
      // YAML may nest a value deeper than JSON reading accepts; such a definition
      // cannot come back through JSON.
      if (!parsed && parsed.error().Is(core::JSONTooDeep())) continue;
      FUZZ_CHECK(parsed.has_value(), id, written, parsed ? "" : parsed.error().Text());
      auto back = agent::AgentConfigFromJSON(*parsed);
      FUZZ_CHECK(back.has_value(), id, written, back ? "" : back.error().Text());
      // Compared as written: the file's texts need not be UTF-8, and Dump writes the
      // bytes that are not as U+FFFD.
      std::string again = core::Dump(agent::ToJSON(*back));
      auto reparsed = core::ParseFirst(again);
      FUZZ_CHECK(reparsed.has_value() && *reparsed == *parsed, id, written, again);
    }
  }

  // The document as JSON, as the definition reader sees its values.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    auto j = config::YAMLToJSON(root);
    if (!j) return 0;  // nested too deep or expanding too far: refused, as the loader refuses it
    std::string written = core::Dump(*j);
    auto back = core::ParseFirst(written);
    FUZZ_CHECK(back.has_value() || back.error().Is(core::JSONTooDeep()), written, back ? "" : back.error().Text());
  } catch (const YAML::Exception&) {
    // Not YAML: the reader above said so.
  }
  return 0;
}
