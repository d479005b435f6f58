/*
 * Tests the memory hook, which reads the listed files through the backend during before_agent and
 * adds their text to the system message during modify_request. Non-empty files are joined in
 * listed order with a "---" separator, and missing or blank files are skipped. The joined text is
 * wrapped in the block that Block builds, together with fixed usage guidelines. ModifyRequest uses
 * whatever the last BeforeAgent loaded, and a reload that finds nothing keeps the previous memory.
 */
#include "hooks/memory.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "hooks/recording_backend.h"
#include "hooks/temp_workspace.h"

namespace hooks {
namespace {

// Builds the expected system text: the memory inside agent_memory tags, followed by the fixed
// guideline lines the hook appends.
std::string Block(const std::string& memory) {
  return "\n\n<agent_memory>\n" + memory +
         "\n</agent_memory>\n\nGuidelines for agent memory:\n- This memory persists across conversations\n"
         "- You can update it by using edit_file on the AGENTS.md file\n"
         "- Use it to track important context, decisions, and patterns\n- Keep entries concise and organized";
}

class MemoryHookTest : public ::testing::Test {
 protected:
  // A throwaway state is used for each load, because the hook keeps the loaded memory itself and
  // reads nothing back from the state.
  void Load(MemoryHook& hook) {
    agent::AgentState state;
    ASSERT_TRUE(hook.BeforeAgent(ctx, state));
  }
  agent::Messages Modify(MemoryHook& hook, agent::Messages msgs) {
    core::Result<agent::Messages> out = hook.ModifyRequest(ctx, std::move(msgs));
    EXPECT_TRUE(out);
    return out ? *out : agent::Messages{};
  }

  testing::TempWorkspace ws;
  core::Context ctx = core::Context::Background();
};

TEST_F(MemoryHookTest, JoinsFilesIntoTheSystemMessage) {
  ws.Write("AGENTS.md", "A\n");
  ws.Write("notes/extra.md", "B");
  auto hook = NewMemoryHook(ws.backend, {"AGENTS.md", "missing.md", ws.Path("notes/extra.md")});
  EXPECT_EQ(hook->Name(), "memory");
  EXPECT_EQ(hook->Phases(), (std::vector<std::string>{"before_agent", "modify_request"}));
  Load(*hook);
  EXPECT_EQ(hook->MemoryContent(), "A\n\n\n---\n\nB");

  agent::Messages out = Modify(*hook, {agent::System("You help."), agent::Human("hi")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Content, "You help." + Block("A\n\n\n---\n\nB"));

  // When there is no system message, one holding only the block is inserted in front of the
  // existing messages.
  out = Modify(*hook, {agent::Human("hi")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "system");
  EXPECT_EQ(out[0].Content, Block("A\n\n\n---\n\nB"));
  EXPECT_EQ(out[1].Content, "hi");
}

// Empty and whitespace-only files contribute nothing. With no memory at all, the messages pass
// unchanged, and no system message is added.
TEST_F(MemoryHookTest, EmptyOrBlankFilesContributeNothing) {
  ws.Write("empty.md", "");
  ws.Write("blank.md", " \n\t\n");
  auto hook = NewMemoryHook(ws.backend, {"empty.md", "blank.md", "missing.md"});
  Load(*hook);
  EXPECT_EQ(hook->MemoryContent(), "");
  agent::Messages out = Modify(*hook, {agent::Human("hi")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Content, "hi");

  // A file that really holds the placeholder text is memory like any other.
  ws.Write("literal.md", "<no output>");
  auto literal = NewMemoryHook(ws.backend, {"empty.md", "literal.md"});
  Load(*literal);
  EXPECT_EQ(literal->MemoryContent(), "<no output>");
}

TEST_F(MemoryHookTest, PathsThatLookLikeOptionsAreReadAsFiles) {
  ws.Write("-n", "numbered?\n");
  ws.Write("AGENTS.md", "A");
  auto recorder = std::make_shared<testing::RecordingBackend>(ws.backend);
  // The recording backend captures the exact cat commands. "-n" is read as the quoted path "./-n",
  // and stderr is discarded, so a missing file yields no text.
  auto hook = NewMemoryHook(recorder, {"-n", "AGENTS.md"});
  Load(*hook);
  // Taken as cat's -n option, "-n" would number the lines of an empty standard input.
  EXPECT_EQ(hook->MemoryContent(), "numbered?\n\n\n---\n\nA");
  // Paths that do not begin with "-" give the commands they always gave.
  EXPECT_EQ(recorder->Commands(), (std::vector<std::string>{"cat './-n' 2>/dev/null", "cat 'AGENTS.md' 2>/dev/null"}));
}

// Removing the file and reloading keeps the old memory. An edit shows only after the next Load,
// because ModifyRequest never reads files itself.
TEST_F(MemoryHookTest, KeepsTheLastMemoryWhenFilesVanish) {
  ws.Write("AGENTS.md", "remember this");
  auto hook = NewMemoryHook(ws.backend, {"AGENTS.md"});
  Load(*hook);
  std::filesystem::remove(ws.Path("AGENTS.md"));
  Load(*hook);
  EXPECT_EQ(hook->MemoryContent(), "remember this");

  ws.Write("AGENTS.md", "edited");
  EXPECT_EQ(Modify(*hook, {agent::Human("x")})[0].Content, Block("remember this")) << "edits show from the next run";
  Load(*hook);
  EXPECT_EQ(Modify(*hook, {agent::Human("x")})[0].Content, Block("edited"));
}

TEST_F(MemoryHookTest, ReadersSeeWholeMemoryWhileAnotherRunReloads) {
  ws.Write("AGENTS.md", std::string(5000, 'm'));
  // Listing the same file twice gives two copies joined by the separator. While another thread
  // reloads ten times, every request must still see the whole block. The loop condition guarantees
  // at least one read even if the loader finishes first.
  auto hook = NewMemoryHook(ws.backend, {"AGENTS.md", "AGENTS.md"});
  Load(*hook);
  const std::string want = Block(std::string(5000, 'm') + "\n\n---\n\n" + std::string(5000, 'm'));
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    for (int i = 0; i < 10; ++i) Load(*hook);
    stop = true;
  });
  int reads = 0;
  while (!stop || reads == 0) {
    EXPECT_EQ(Modify(*hook, {agent::Human("x")})[0].Content, want);
    ++reads;
  }
  loader.join();
}

}  // namespace
}  // namespace hooks
