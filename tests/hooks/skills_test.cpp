/*
 * Tests the skills hook. During before_agent it runs find for SKILL.md files under each configured
 * directory and reads each file with cat. Each skill is named from its front matter, or from its
 * directory when the front matter gives no name. During modify_request it appends an "Available
 * Skills" list to the system message. applySkillFrontMatter is also tested on its own, using
 * entries whose default name is "dir". Other tests check the exact commands through a recording
 * backend, and that concurrent rebuilds never expose a partial list.
 */
#include "hooks/skills.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "hooks/recording_backend.h"
#include "hooks/temp_workspace.h"

namespace hooks {
namespace {

// A name replaces the default only when it is a string: quoted '42' and "" are kept, while bare
// 42, true, lists and blanks leave "dir". A quoted description is trimmed, and 3.5 is dropped.
// Front matter must start on the first line and be closed by a second marker. CRLF line ends and
// trailing spaces on a marker are accepted, invalid YAML changes nothing, and only the first block
// counts.
TEST(SkillFrontMatter, NameAndDescription) {
  struct Case {
    std::string text;
    std::string wantName;
    std::string wantDesc;
  } cases[] = {
      {"no front matter\n", "dir", ""},
      {"---\nname: PDF tools\ndescription: >\n  Reads and\n  writes PDFs.\n---\nbody\n", "PDF tools",
       "Reads and writes PDFs."},
      {"---\nname: 42\ndescription: '  padded  '\n---\n", "dir", "padded"},
      {"---\nname: \"\"\n---\n", "", ""},
      {"---\nname: true\ndescription: 3.5\n---\n", "dir", ""},
      {"---\nname: '42'\ndescription: 2024-01-01\n---\n", "42", "2024-01-01"},
      {"---\nname: [a, b]\ndescription: {x: 1}\n---\n", "dir", ""},
      {"---\nname:\n---\n", "dir", ""},
      {"\n---\nname: late\n---\n", "dir", ""},
      {"---\nname: unterminated\n---", "dir", ""},
      {"---  \r\nname: crlf\r\ndescription: ok\r\n---\r\nbody", "crlf", "ok"},
      {"---\n- a list\n---\n", "dir", ""},
      {"---\nname: [unclosed\n---\n", "dir", ""},
      {"---\nname: first\n---\nmore\n---\nname: second\n---\n", "first", ""},
  };
  for (const Case& c : cases) {
    // The path is given up front, and the test checks that front matter never changes it.
    SkillEntry e{"dir", "", "dir/SKILL.md"};
    applySkillFrontMatter(c.text, e);
    EXPECT_EQ(e.Name, c.wantName) << c.text;
    EXPECT_EQ(e.Description, c.wantDesc) << c.text;
    EXPECT_EQ(e.Path, "dir/SKILL.md");
  }
}

class SkillsHookTest : public ::testing::Test {
 protected:
  // Returns the first message's content, or an empty string when the result failed or holds no
  // messages.
  std::string SystemText(std::shared_ptr<SkillsHook> hook, agent::Messages msgs) {
    core::Result<agent::Messages> out = hook->ModifyRequest(ctx, std::move(msgs));
    EXPECT_TRUE(out);
    return out && !out->empty() ? out->front().Content : "";
  }

  testing::TempWorkspace ws;
  core::Context ctx = core::Context::Background();
  agent::AgentState state;
};

TEST_F(SkillsHookTest, DiscoversAndListsSkills) {
  ws.Write("skills/pdf/SKILL.md", "Just instructions.\n");
  ws.Write("skills/web/SKILL.md", "---\nname: Web research\ndescription: |\n  Search the web.\n---\nSteps...\n");
  ws.Write("skills/web/notes.md", "not a skill");
  ws.Write("other/x/SKILL.md", "---\nname: X\n---\n");
  auto hook = NewSkillsHook(ws.backend, {"skills", "missing-dir", ws.Path("other")});
  EXPECT_EQ(hook->Name(), "skills");
  EXPECT_EQ(hook->Phases(), (std::vector<std::string>{"before_agent", "modify_request"}));
  // pdf has no front matter, so it takes its directory name. notes.md is not a skill, and
  // missing-dir is skipped. A configured absolute directory yields absolute skill paths.
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));

  std::vector<SkillEntry> skills = hook->Skills();
  ASSERT_EQ(skills.size(), 3u);
  // The first two skills come from the same find, whose order is not fixed, so only they are
  // sorted. X comes from a later configured directory and stays last.
  std::sort(skills.begin(), skills.begin() + 2, [](auto& a, auto& b) { return a.Path < b.Path; });
  EXPECT_EQ(skills[0].Name, "pdf");
  EXPECT_EQ(skills[0].Description, "");
  EXPECT_EQ(skills[0].Path, "skills/pdf/SKILL.md");
  EXPECT_EQ(skills[1].Name, "Web research");
  EXPECT_EQ(skills[1].Description, "Search the web.");
  EXPECT_EQ(skills[2].Name, "X");
  EXPECT_EQ(skills[2].Path, ws.Path("other/x/SKILL.md"));

  // Runs rebuild the list rather than adding to it.
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));
  EXPECT_EQ(hook->Skills().size(), 3u);
}

TEST_F(SkillsHookTest, PathsThatLookLikeOptionsAreSearchedAsPaths) {
  ws.Write("-delete/pdf/SKILL.md", "---\nname: PDF\n---\n");
  ws.Write("skills/web/SKILL.md", "");
  ws.Write("keep.txt", "must survive");
  auto recorder = std::make_shared<testing::RecordingBackend>(ws.backend);
  // "-delete" is handed to find and cat as "./-delete", so find treats it as a path and keep.txt
  // survives. The commands run in order: one find for each directory, then one cat for each file
  // it found.
  auto hook = NewSkillsHook(recorder, {"-delete", "skills"});
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));

  // Taken as find's delete action, "-delete" would empty the workspace.
  EXPECT_EQ(ws.Read("keep.txt"), "must survive");
  EXPECT_EQ(ws.Read("-delete/pdf/SKILL.md"), "---\nname: PDF\n---\n");
  std::vector<SkillEntry> skills = hook->Skills();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].Name, "PDF");
  EXPECT_EQ(skills[0].Path, "./-delete/pdf/SKILL.md");
  EXPECT_EQ(skills[1].Path, "skills/web/SKILL.md");
  // Paths that do not begin with "-" give the commands they always gave.
  EXPECT_EQ(recorder->Commands(), (std::vector<std::string>{
                                      "find './-delete' -name SKILL.md -type f 2>/dev/null",
                                      "cat './-delete/pdf/SKILL.md'",
                                      "find 'skills' -name SKILL.md -type f 2>/dev/null",
                                      "cat 'skills/web/SKILL.md'",
                                  }));
}

TEST_F(SkillsHookTest, SystemMessageText) {
  ws.Write("skills/pdf/SKILL.md", "");
  auto hook = NewSkillsHook(ws.backend, {"skills", "skills"});
  // Before any discovery there are no skills, so the messages come back untouched.
  EXPECT_EQ(SystemText(hook, {agent::Human("hi")}), "hi") << "nothing before discovery";
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));
  // Each line gives the skill name in brackets and the path to read. Configuring "skills" twice
  // lists the same skill twice.
  const std::string line = "- [pdf]  \xE2\x86\x92 Read skills/pdf/SKILL.md for full instructions\n";
  const std::string text = "\n\nAvailable Skills:\n" + line + line;  // listed once per configured path

  core::Result<agent::Messages> out = hook->ModifyRequest(ctx, {agent::Human("hi")});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Role, "system");
  EXPECT_EQ((*out)[0].Content, text);
  EXPECT_EQ((*out)[1].Content, "hi");

  // An existing system message gets the list appended to its text, instead of a second system
  // message being added.
  out = hook->ModifyRequest(ctx, {agent::System("Be brief."), agent::Human("hi")});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Content, "Be brief." + text);
}

// A directory with no skills leaves the messages as they were, with no system message inserted.
TEST_F(SkillsHookTest, NoSkillsLeavesMessagesAlone) {
  auto hook = NewSkillsHook(ws.backend, {"nothing-here"});
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));
  core::Result<agent::Messages> out = hook->ModifyRequest(ctx, {agent::Human("hi")});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Role, "user");
}

// Four skills are found first, and their full text becomes the reference. While another thread
// rebuilds ten times, every read must match it exactly, so a rebuild never shows an empty or
// partial list.
TEST_F(SkillsHookTest, ReadersNeverSeeAHalfBuiltList) {
  for (int i = 0; i < 4; ++i) ws.Write("skills/s" + std::to_string(i) + "/SKILL.md", "");
  auto hook = NewSkillsHook(ws.backend, {"skills"});
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));
  const std::string full = SystemText(hook, {agent::Human("x")});
  ASSERT_NE(full, "x");

  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    agent::AgentState s;
    for (int i = 0; i < 10; ++i) (void)hook->BeforeAgent(ctx, s);
    stop = true;
  });
  int reads = 0;
  while (!stop || reads == 0) {
    EXPECT_EQ(SystemText(hook, {agent::Human("x")}), full);
    ++reads;
  }
  rebuilder.join();
}

}  // namespace
}  // namespace hooks
