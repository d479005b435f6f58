// The two readers of a SKILL.md front matter: the skills hook's (a pattern finds the
// block, YAML reads it) and the skill catalogue's (read by lines). Neither may fail on
// any text; the hook's reader keeps the defaults unless the block is a YAML mapping,
// and gives a description without surrounding white space.

#include <cstdint>

#include "common.h"
#include "handlers/handlers.h"
#include "hooks/skills.h"
#include "hooks/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);

  hooks::SkillEntry entry{"default-name", "default description", "/skills/x/SKILL.md"};
  hooks::applySkillFrontMatter(text, entry);
  FUZZ_CHECK(entry.Path == "/skills/x/SKILL.md");
  if (!text.starts_with("---")) {
    FUZZ_CHECK(entry.Name == "default-name", text, entry.Name);
    FUZZ_CHECK(entry.Description == "default description", text, entry.Description);
  }
  FUZZ_CHECK(hooks::trimSpace(entry.Description) == entry.Description, text, entry.Description);

  handlers::SkillFrontmatter fm = handlers::parseSkillFrontmatter(text);
  if (text.find("---") == std::string_view::npos) {
    FUZZ_CHECK(fm.Name.empty() && fm.Description.empty() && fm.Icon.empty() && fm.SamplePrompts.empty(), text);
  }
  // Every value is a piece of the text, or pieces joined by single spaces.
  FUZZ_CHECK(fm.Name.size() <= text.size() && fm.Icon.size() <= text.size() &&
                 fm.Description.size() <= text.size() + text.size() / 2,
             text);
  return 0;
}
