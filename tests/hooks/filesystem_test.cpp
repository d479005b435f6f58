/*
 * Tests the filesystem hook, which registers seven workspace tools on an agent state during
 * before_agent and shortens long tool outputs during wrap_tool_call. The fixture builds the hook
 * over a temporary workspace's backend, runs BeforeAgent once in SetUp, and keeps the registered
 * tools so Run can call them by name. The tools report failures as text inside a successful
 * result, such as "Error: ...", "[stderr] ..." and "Exit code: N", rather than as failed calls.
 * Writes and edits also record file contents in the state's file table, keyed by absolute
 * workspace path. The shortening tests call WrapToolCall directly with a stub next step, on a hook
 * built with a null backend.
 */
#include "hooks/filesystem.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "hooks/temp_workspace.h"

namespace hooks {
namespace {

using core::JSON;

// The tools only exist once BeforeAgent has put them on the state, so SetUp asserts that call
// before copying the registered tool map.
class FilesystemHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook = NewFilesystemHook(ws.backend);
    ASSERT_TRUE(hook->BeforeAgent(ctx, state));
    tools = state.RegisteredTools();
  }

  // An unknown tool name returns a marker string, so a missing tool fails the comparison instead
  // of crashing. A failed Execute is flagged separately, because these tools put every error into
  // the output text.
  std::string Run(const std::string& tool, const JSON& args) {
    auto it = tools.find(tool);
    if (it == tools.end()) return "<tool " + tool + " not registered>";
    core::Result<std::string> out = it->second->Execute(ctx, args);
    EXPECT_TRUE(out) << "file tools never fail as calls";
    return out ? *out : "";
  }

  testing::TempWorkspace ws;
  core::Context ctx = core::Context::Background();
  agent::AgentState state;
  std::shared_ptr<FilesystemHook> hook;
  std::map<std::string, agent::ToolPtr> tools;
};

// The order of names comes from buildTools. The registered map holds the same seven tools. The
// parameter descriptions embed the workspace root, so the expected JSON is built around ws.root.
TEST_F(FilesystemHookTest, RegistersSevenToolsDescribingTheWorkspace) {
  EXPECT_EQ(hook->Name(), "filesystem");
  EXPECT_EQ(hook->Phases(), (std::vector<std::string>{"before_agent", "wrap_tool_call"}));
  std::vector<std::string> names;
  for (const auto& t : hook->buildTools(state)) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"ls", "read_file", "write_file", "edit_file", "glob", "grep", "execute"}));
  EXPECT_EQ(tools.size(), 7u);

  EXPECT_EQ(core::Dump(tools["ls"]->Parameters()),
            R"j({"properties":{"path":{"description":"Directory path to list (default: )j" + ws.root +
                R"j()","type":"string"}},"type":"object"})j");
  EXPECT_EQ(core::Dump(tools["edit_file"]->Parameters()),
            R"j({"properties":{"file_path":{"description":"Path to the file to edit (relative to )j" + ws.root +
                R"j(, or absolute within it)","type":"string"},"new_text":{"description":"Text to replace old_text with",)j"
                R"j("type":"string"},"old_text":{"description":"Exact text to find and replace","type":"string"}},)j"
                R"j("required":["file_path","old_text","new_text"],"type":"object"})j");
  EXPECT_EQ(core::Dump(tools["execute"]->Parameters()["required"]), R"(["command"])");
  EXPECT_EQ(tools["write_file"]->Description(),
            "Write content to a file at the given path. Creates the file and parent directories if they don't exist.");

  // A second run replaces the tools instead of adding more.
  ASSERT_TRUE(hook->BeforeAgent(ctx, state));
  EXPECT_EQ(state.RegisteredTools().size(), 7u);
}

TEST_F(FilesystemHookTest, LsListsEntriesAndReportsAnEmptyDirectory) {
  // An empty workspace lists nothing, which is reported as "<no output>" with exit code 1 rather
  // than as an empty string.
  EXPECT_EQ(Run("ls", JSON::object()), "<no output>\n\nExit code: 1");
  ws.Write("a.txt", "abc");
  ws.Write(".hidden", "");
  std::filesystem::create_directory(ws.Path("sub"));
  // Directory sizes depend on the filesystem, so the expected size of "sub" is taken from stat
  // instead of being written as a constant.
  struct stat st {};
  ASSERT_EQ(::stat(ws.Path("sub").c_str(), &st), 0);
  // Each entry is given as an absolute path, a type and a size, separated by tabs. The expected
  // order of a.txt, sub and .hidden is matched exactly. A path outside the workspace, like /etc,
  // is refused with an error naming both paths.
  EXPECT_EQ(Run("ls", JSON{{"path", "."}}), ws.root + "/a.txt\tregular file\t3\n" + ws.root + "/sub\tdirectory\t" +
                                                std::to_string(st.st_size) + "\n" + ws.root +
                                                "/.hidden\tregular empty file\t0\n");
  EXPECT_EQ(Run("ls", JSON{{"path", "/etc"}}), "Error: path \"/etc\" is outside workspace \"" + ws.root + "\"");
}

// Relative and absolute paths inside the workspace read the same file. For a missing file, cat's
// stderr is passed through with exit code 1. A non-string file_path such as 7 counts as absent.
TEST_F(FilesystemHookTest, ReadFile) {
  ws.Write("notes.txt", "line1\nline2\n");
  EXPECT_EQ(Run("read_file", JSON{{"file_path", "notes.txt"}}), "line1\nline2\n");
  EXPECT_EQ(Run("read_file", JSON{{"file_path", ws.Path("notes.txt")}}), "line1\nline2\n");
  EXPECT_EQ(Run("read_file", JSON{{"file_path", "missing.txt"}}),
            "[stderr] cat: " + ws.Path("missing.txt") + ": No such file or directory\n\nExit code: 1");
  EXPECT_EQ(Run("read_file", JSON::object()), "Error: file_path is required");
  EXPECT_EQ(Run("read_file", JSON{{"file_path", 7}}), "Error: file_path is required");
}

TEST_F(FilesystemHookTest, WriteFileStoresBytesAndRecordsTheFile) {
  // The content mixes quotes, $HOME, backticks, a backslash, a newline and non-UTF-8 bytes. This
  // checks that the bytes reach the file exactly as given, with no shell expansion along the way.
  const std::string content = "it's \"quoted\" $HOME `id` \\ \n\xff\xfe end";
  EXPECT_EQ(Run("write_file", JSON{{"file_path", "dir/sub/f.txt"}, {"content", content}}),
            "File written: " + ws.Path("dir/sub/f.txt") + " (" + std::to_string(content.size()) + " bytes)");
  EXPECT_EQ(ws.Read("dir/sub/f.txt"), content);
  EXPECT_EQ(state.GetFiles(), (std::map<std::string, std::string>{{ws.Path("dir/sub/f.txt"), content}}));

  // With content left out, an empty file is written and reported as 0 bytes.
  EXPECT_EQ(Run("write_file", JSON{{"file_path", "empty.txt"}}), "File written: " + ws.Path("empty.txt") + " (0 bytes)");
  EXPECT_EQ(ws.Read("empty.txt"), "");
}

TEST_F(FilesystemHookTest, WriteFileRefusesPathsOutsideTheWorkspace) {
  // The escaping path is refused before anything happens: no file appears beside the workspace,
  // and the file table stays empty.
  EXPECT_EQ(Run("write_file", JSON{{"file_path", "../escape.txt"}, {"content", "x"}}),
            "Error: path \"../escape.txt\" is outside workspace \"" + ws.root + "\"");
  EXPECT_FALSE(std::filesystem::exists(ws.root + "/../escape.txt"));
  EXPECT_TRUE(state.GetFiles().empty());
  EXPECT_EQ(Run("write_file", JSON{{"content", "x"}}), "Error: file_path is required");
}

TEST_F(FilesystemHookTest, WriteFileFailureIsReported) {
  ws.Write("plain", "x");
  // Creating the parent directory fails because "plain" is a regular file. mkdir's stderr comes
  // back after "Error: " with exit code 1, and nothing is recorded.
  std::string out = Run("write_file", JSON{{"file_path", "plain/child.txt"}, {"content", "y"}});
  EXPECT_TRUE(out.starts_with("Error: [stderr] mkdir: ")) << out;
  EXPECT_TRUE(out.ends_with("\n\nExit code: 1")) << out;
  EXPECT_TRUE(state.GetFiles().empty());
}

TEST_F(FilesystemHookTest, EditFile) {
  ws.Write("code.py", "a = 1\nb = 'x'\n");
  // The exact old_text is replaced, and new_text with double quotes and $y is written literally.
  // Success is reported as "OK\n", and the file table then holds the edited content.
  EXPECT_EQ(Run("edit_file", JSON{{"file_path", "code.py"}, {"old_text", "b = 'x'"}, {"new_text", "b = \"$y\""}}),
            "OK\n");
  EXPECT_EQ(ws.Read("code.py"), "a = 1\nb = \"$y\"\n");
  EXPECT_EQ(state.GetFiles(), (std::map<std::string, std::string>{{ws.Path("code.py"), "a = 1\nb = \"$y\"\n"}}));

  // A failed match leaves both the file and the table unchanged. A missing file also ends with
  // exit code 1 and adds no table entry.
  EXPECT_EQ(Run("edit_file", JSON{{"file_path", "code.py"}, {"old_text", "absent"}, {"new_text", "z"}}),
            "Error: old_text not found in file\n\nExit code: 1");
  EXPECT_EQ(ws.Read("code.py"), "a = 1\nb = \"$y\"\n");
  EXPECT_EQ(state.GetFiles().size(), 1u);

  std::string missing = Run("edit_file", JSON{{"file_path", "nope.py"}, {"old_text", "a"}, {"new_text", "b"}});
  EXPECT_TRUE(missing.ends_with("\n\nExit code: 1")) << missing;
  EXPECT_EQ(state.GetFiles().size(), 1u);
  EXPECT_EQ(Run("edit_file", JSON{{"old_text", "a"}}), "Error: file_path is required");
}

TEST_F(FilesystemHookTest, GlobAndGrep) {
  ws.Write("src/main.py", "print('hello')\n");
  ws.Write("src/util.py", "x = 1\n");
  ws.Write("README.md", "hello world\n");
  EXPECT_EQ(Run("glob", JSON{{"pattern", "main.py"}}), ws.Path("src/main.py") + "\n");
  EXPECT_EQ(Run("glob", JSON{{"pattern", "src/*.py"}}), "<no output>") << "-name compares base names";
  EXPECT_EQ(Run("grep", JSON{{"pattern", "hello"}, {"path", "src"}}), ws.Path("src/main.py") + ":1:print('hello')\n");
  EXPECT_EQ(Run("grep", JSON{{"pattern", "absent"}}), "<no output>");
  EXPECT_EQ(Run("grep", JSON{{"pattern", "x"}, {"path", "/tmp"}}),
            "Error: path \"/tmp\" is outside workspace \"" + ws.root + "\"");
}

TEST_F(FilesystemHookTest, Execute) {
  // Stdout comes first, then a "[stderr]" block, then the exit code when it is nonzero. With exit
  // 0, as for pwd, only stdout is returned, and it shows commands run in the workspace root.
  EXPECT_EQ(Run("execute", JSON{{"command", "echo hi; echo warn >&2; exit 3"}}), "hi\n\n[stderr] warn\n\nExit code: 3");
  EXPECT_EQ(Run("execute", JSON{{"command", "pwd"}}), ws.root + "\n");
  EXPECT_EQ(Run("execute", JSON{{"command", 42}}), "Error: command is required");
  EXPECT_EQ(Run("execute", JSON::object()), "Error: command is required");
}

// Eight threads write eight distinct files through the same tool at once. All eight must land in
// the file table with their contents, which shows that concurrent records lose no update. Each
// thread writes only its own slot of outs.
TEST_F(FilesystemHookTest, ParallelWritesAllReachTheFileTable) {
  constexpr int n = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> outs(n);
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      outs[i] = *tools.at("write_file")->Execute(
          ctx, JSON{{"file_path", "p/" + std::to_string(i) + ".txt"}, {"content", std::to_string(i)}});
    });
  for (auto& t : threads) t.join();
  std::map<std::string, std::string> files = state.GetFiles();
  ASSERT_EQ(files.size(), size_t{n});
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(files[ws.Path("p/" + std::to_string(i) + ".txt")], std::to_string(i));
    EXPECT_EQ(outs[i], "File written: " + ws.Path("p/" + std::to_string(i) + ".txt") + " (1 bytes)");
  }
}

// ---- output shortening ----

agent::ToolCallResultOpt Through(FilesystemHook& hook, const std::string& tool, std::string output) {
  // The stub next step returns the given output as the tool's result, so whatever comes back is
  // what the hook made of it.
  return hook.WrapToolCall(core::Context::Background(), agent::ToolCall{"c1", tool, JSON::object(), ""},
                           [&](const core::Context&, const agent::ToolCall& call) {
                             return agent::ToolCallResultOpt(agent::ToolResult{call.ID, call.Name, output, ""});
                           });
}

TEST(FilesystemHookShortening, LongOutputsOfOtherToolsKeepHeadAndTail) {
  auto hook = NewFilesystemHook(nullptr);
  // Exactly 80000 characters pass unchanged, which makes 80000 the largest length left alone.
  std::string exact(80000, 'x');
  EXPECT_EQ((*Through(*hook, "execute", exact))->Output, exact);

  // 2000 + 76001 + 2000 = 80001 characters, one over the limit. The result keeps the first 2000
  // ('h') and the last 2000 ('t'), with a marker stating the total between them. Tools other than
  // execute, like internet_search, are shortened too.
  std::string longer = std::string(2000, 'h') + std::string(76001, 'm') + std::string(2000, 't');
  ASSERT_EQ(longer.size(), 80001u);
  EXPECT_EQ((*Through(*hook, "execute", longer))->Output,
            std::string(2000, 'h') +
                "\n\n... [Output truncated: 80001 chars total. Showing first and last 2000 chars] ...\n\n" +
                std::string(2000, 't'));
  EXPECT_NE((*Through(*hook, "internet_search", longer))->Output, longer);

  std::string huge(200000, 'r');
  // The six file tools are exempt, even at 200000 characters.
  for (const char* exempt : {"ls", "glob", "grep", "read_file", "edit_file", "write_file"})
    EXPECT_EQ((*Through(*hook, exempt, huge))->Output, huge) << exempt;
}

// An error from the next step comes back as that same error, and an empty result stays empty;
// neither is touched by shortening.
TEST(FilesystemHookShortening, ErrorsAndEmptyResultsPassUnchanged) {
  auto hook = NewFilesystemHook(nullptr);
  core::Error err("denied");
  agent::ToolCallResultOpt r = hook->WrapToolCall(
      core::Context::Background(), agent::ToolCall{"c", "execute", JSON(), ""},
      [&](const core::Context&, const agent::ToolCall&) { return agent::ToolCallResultOpt(std::unexpected(err)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(err));
  r = hook->WrapToolCall(core::Context::Background(), agent::ToolCall{"c", "execute", JSON(), ""},
                         [](const core::Context&, const agent::ToolCall&) { return agent::ToolCallResultOpt(); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace hooks
