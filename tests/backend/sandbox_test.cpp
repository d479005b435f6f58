/*
 * Runs the shell command builders through a real LocalBackend rooted in a fresh TempDir for each
 * test. The checks cover two things: quoting carries any byte sequence through sh unchanged, and
 * the write, read, edit, list, grep and glob commands give the expected files and output. run()
 * goes through Execute, so every output is in ExecuteResponse form ("<no output>", "[stderr] ",
 * "Exit code: N"). trickyTexts supplies inputs that would be shell syntax if unquoted. Two of them
 * would create marker files, and expectNothingExecuted checks that those files are absent.
 */
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/local.h"
#include "backend/sandbox.h"
#include "backend_test_support.h"

namespace backend {
namespace {

using backend_test::readFile;
using backend_test::TempDir;
using backend_test::writeFile;

// Texts that a shell or an interpreter would read as syntax if they were not quoted.
const std::vector<std::string>& trickyTexts() {
  // The list is built once and returned by reference. The non-UTF-8 entry is given an explicit
  // length of 15 so that each of its bytes is kept as written. The empty text comes last.
  static const std::vector<std::string> texts = {
      "it's",
      "a \"quoted\" word",
      "$HOME and ${PATH}",
      "`touch pwned-backtick`",
      "$(touch pwned-dollar)",
      "back\\slash \\n \\\\",
      "new\nline\n",
      "tab\tand\r\ncrlf",
      std::string("\xff\xfe not UTF-8 \xc3\x28", 15),
      "100% %s %d %% \\x41",
      "-n",
      "'; rm -rf / #",
      "* ? [a-z]",
      "",
  };
  return texts;
}

// Members initialize in declaration order, so base exists before b is built from base.path().
// root() is whatever Workdir the backend reports.
class SandboxTest : public ::testing::Test {
 protected:
  TempDir base;
  std::shared_ptr<LocalBackend> b = NewLocalBackend(base.path(), 0, "u", 0);
  core::Context bg = core::Context::Background();
  std::string root() { return b->Workdir(); }
  ExecuteResponse run(const std::string& command) { return b->Execute(bg, command); }
  // Only the two marker files from the backtick and $(...) texts are checked; their absence shows
  // that neither substitution ran.
  void expectNothingExecuted() {
    EXPECT_FALSE(std::filesystem::exists(root() + "/pwned-backtick"));
    EXPECT_FALSE(std::filesystem::exists(root() + "/pwned-dollar"));
  }
};

// Each embedded single quote is written as '\'' (close, escaped quote, reopen). The empty string
// becomes '' so it stays one argument.
TEST(ShellQuote, Forms) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(ReadFileCommand("/w/a b"), "cat '/w/a b'");
  EXPECT_EQ(WriteFileCommand("/w/d/it's", "x'y"),
            "mkdir -p '/w/d' && printf '%s' 'x'\\''y' > '/w/d/it'\\''s' && chmod 666 '/w/d/it'\\''s'");
  EXPECT_EQ(GlobCommand("*.py", "/w"), "find '/w' -name '*.py' -type f 2>/dev/null | head -100");
  EXPECT_EQ(GrepCommand("a", "/w"), "grep -rn -e 'a' '/w' 2>/dev/null || true");
}

// A path starting with "-" gets a "./" prefix, so "-delete" cannot be read as a find option. Other
// paths are only quoted.
TEST(ShellQuote, OperandsNeverReadAsOptions) {
  struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"-delete", "'./-delete'"},
      {"-n", "'./-n'"},
      {"--", "'./--'"},
      {"-it's", "'./-it'\\''s'"},
      {"skills", "'skills'"},
      {"/w/-x", "'/w/-x'"},
      {"a-b", "'a-b'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuoteOperand(c.path), c.quoted) << c.path;
}

TEST_F(SandboxTest, QuotedTextsArriveByteForByte) {
  // Every text goes through sh as an argument and comes back unchanged, also in names.
  int i = 0;
  for (const auto& text : trickyTexts()) {
    // printf '%s' prints its argument unchanged, so any difference in Output comes from quoting.
    auto r = run("printf '%s' " + shellQuote(text));
    EXPECT_EQ(r.Output, text.empty() ? "<no output>" : text) << i;
    if (!text.empty() && text.find('\n') == std::string::npos) {
      // A text containing "/" would add directories to the name, so "x" replaces it. Texts with a
      // newline are not used as names, and the index keeps names distinct.
      std::string name = root() + "/n" + std::to_string(i) + " " + (text.find('/') == std::string::npos ? text : "x");
      auto w = run(WriteFileCommand(name, text));
      EXPECT_EQ(w.ExitCode, 0) << w.Output;
      EXPECT_EQ(readFile(name), text) << i;
    }
    ++i;
  }
  expectNothingExecuted();
}

TEST_F(SandboxTest, WriteAndReadCommands) {
  int i = 0;
  for (const auto& content : trickyTexts()) {
    const std::string path = root() + "/deep/er/file" + std::to_string(i++) + ".txt";
    auto w = run(WriteFileCommand(path, content));
    ASSERT_EQ(w.ExitCode, 0) << w.Output;
    EXPECT_EQ(w.Output, "<no output>");
    EXPECT_EQ(readFile(path), content);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode is checked against the chmod 666 that WriteFileCommand appends.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto r = run(ReadFileCommand(path));
    EXPECT_EQ(r.Output, content.empty() ? "<no output>" : content);
  }
  expectNothingExecuted();
  // A content beyond the limit of one command-line argument is an execution error.
  auto huge = run(WriteFileCommand(root() + "/huge.txt", std::string(200000, 'x')));
  EXPECT_EQ(huge.Output, "Error executing command: fork/exec sh: argument list too long");
  EXPECT_EQ(huge.ExitCode, 1);

  auto missing = run(ReadFileCommand(root() + "/nope"));
  EXPECT_EQ(missing.Output, "[stderr] cat: " + root() + "/nope: No such file or directory\n\nExit code: 1");
}

TEST_F(SandboxTest, EditFindsAndWritesTextsExactly) {
  const std::string path = root() + "/edit.txt";
  const auto& texts = trickyTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& oldText = texts[i];
    if (oldText.empty()) continue;
    // Each tricky text is replaced by the next one: both directions are covered.
    const std::string& newText = texts[(i + 1) % texts.size()];
    writeFile(path, "before|" + oldText + "|middle|" + oldText + "|after");
    auto r = run(EditFileCommand(path, oldText, newText));
    EXPECT_EQ(r.Output, "OK\n") << i;
    // Only the first occurrence changes.
    EXPECT_EQ(readFile(path), "before|" + newText + "|middle|" + oldText + "|after") << i;
  }
  expectNothingExecuted();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(SandboxTest, EditKeepsTheOtherBytesOfTheFile) {
  const std::string path = root() + "/crlf.txt";
  // CRLF line ends stay; an old text copied from cat output (with "\r\n") is found.
  writeFile(path, "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(run(EditFileCommand(path, "two\r\n", "2\r\n")).Output, "OK\n");
  EXPECT_EQ(readFile(path), "one\r\n2\r\nthree\r\n");

  // An old text written with "\n" still matches the CRLF lines; the new text takes the
  // file's line ends.
  EXPECT_EQ(run(EditFileCommand(path, "one\n2", "first\nsecond")).Output, "OK\n");
  EXPECT_EQ(readFile(path), "first\r\nsecond\r\nthree\r\n");

  // Bytes that are not UTF-8 stay, in the file and in the texts; a lone "\r" stays.
  const std::string latin1("caf\xe9\rnaive\n\x80\x81 value=1\n", 21);
  writeFile(path, latin1);
  // The new text carries a byte above 0x7f; the length 7 keeps it as one byte after "value=".
  EXPECT_EQ(run(EditFileCommand(path, "value=1", std::string("value=\xe9", 7))).Output, "OK\n");
  EXPECT_EQ(readFile(path), std::string("caf\xe9\rnaive\n\x80\x81 value=\xe9\n", 21));

  // No newline translation on files with "\n": nothing else is touched.
  writeFile(path, "a\nb\n\nc");
  EXPECT_EQ(run(EditFileCommand(path, "b", "B")).Output, "OK\n");
  EXPECT_EQ(readFile(path), "a\nB\n\nc");
}

TEST_F(SandboxTest, EditFailures) {
  const std::string path = root() + "/e.txt";
  writeFile(path, "content");
  auto r = run(EditFileCommand(path, "absent", "x"));
  // When nothing matches, the command exits 1 and the file keeps its content.
  EXPECT_EQ(r.Output, "Error: old_text not found in file\n\nExit code: 1");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(readFile(path), "content");

  // An empty old text is found at the start.
  EXPECT_EQ(run(EditFileCommand(path, "", "head:")).Output, "OK\n");
  EXPECT_EQ(readFile(path), "head:content");

  auto missing = run(EditFileCommand(root() + "/missing.txt", "a", "b"));
  EXPECT_NE(missing.ExitCode, 0);
  // Only the name FileNotFoundError is checked in the output; the code needs only be nonzero.
  EXPECT_NE(missing.Output.find("FileNotFoundError"), std::string::npos) << missing.Output;
}

// Splits the output into lines and each line at every tab. A line without tabs gives one field,
// and a trailing tab gives an empty last field.
std::vector<std::vector<std::string>> fields(const std::string& output) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    out.push_back(f);
  }
  return out;
}

TEST_F(SandboxTest, Listing) {
  const std::string dir = root() + "/it's here";
  writeFile(dir + "/b.txt", "abc");
  writeFile(dir + "/c empty", "");
  std::filesystem::create_directories(dir + "/a-dir");
  std::filesystem::create_symlink("b.txt", dir + "/d-link");
  writeFile(dir + "/.hidden", "12345");
  auto r = run(LsCommand(dir));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  auto lines = fields(r.Output);
  // There are five entries of path, type and size, in the order a-dir, b.txt, c empty, d-link,
  // .hidden. The link's size 5 is the length of its target "b.txt". The directory size is not
  // compared because it varies by file system.
  ASSERT_EQ(lines.size(), 5u) << r.Output;
  for (auto& l : lines) ASSERT_EQ(l.size(), 3u) << r.Output;
  EXPECT_EQ(lines[0][0], dir + "/a-dir");
  EXPECT_EQ(lines[0][1], "directory");
  EXPECT_EQ(lines[1], (std::vector<std::string>{dir + "/b.txt", "regular file", "3"}));
  EXPECT_EQ(lines[2], (std::vector<std::string>{dir + "/c empty", "regular empty file", "0"}));
  EXPECT_EQ(lines[3], (std::vector<std::string>{dir + "/d-link", "symbolic link", "5"}));
  EXPECT_EQ(lines[4], (std::vector<std::string>{dir + "/.hidden", "regular file", "5"}));

  // Only hidden entries: they are listed.
  writeFile(root() + "/hidden-only/.a", "x");
  EXPECT_EQ(run(LsCommand(root() + "/hidden-only")).Output, root() + "/hidden-only/.a\tregular file\t1\n");

  // An empty or missing directory gives no line and status 1.
  std::filesystem::create_directories(root() + "/empty");
  // An empty directory and a missing one both give no line and status 1, so this output does not
  // tell them apart.
  EXPECT_EQ(run(LsCommand(root() + "/empty")).Output, "<no output>\n\nExit code: 1");
  EXPECT_EQ(run(LsCommand(root() + "/missing")).Output, "<no output>\n\nExit code: 1");
}

TEST_F(SandboxTest, SearchCommands) {
  writeFile(root() + "/src/a.txt", "alpha\n-v flag\nit's\n");
  writeFile(root() + "/src/sub/b.txt", "beta\n");
  writeFile(root() + "/src/c.py", "gamma\n");

  // The pattern follows -e, so grep searches for "-v" instead of reading it as an option.
  auto g = run(GrepCommand("-v", root() + "/src"));
  EXPECT_EQ(g.Output, root() + "/src/a.txt:2:-v flag\n");
  EXPECT_EQ(run(GrepCommand("it's", root() + "/src")).Output, root() + "/src/a.txt:3:it's\n");
  auto none = run(GrepCommand("nothing-matches", root() + "/src"));
  // "|| true" turns grep's no-match status 1 into 0.
  EXPECT_EQ(none.Output, "<no output>");
  EXPECT_EQ(none.ExitCode, 0);
  auto all = run(GrepCommand("", root() + "/src"));
  // The empty pattern matches every line: three in a.txt, one in sub/b.txt and one in c.py make 5.
  EXPECT_EQ(std::count(all.Output.begin(), all.Output.end(), '\n'), 5);

  auto found = run(GlobCommand("*.txt", root() + "/src"));
  auto lines = fields(found.Output);
  std::vector<std::string> names;
  for (auto& l : lines) names.push_back(l[0]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{root() + "/src/a.txt", root() + "/src/sub/b.txt"}));
  // find -name matches base names only, so a pattern containing "/" finds nothing. Errors go to
  // /dev/null and head, which ends the pipeline, exits 0.
  auto slash = run(GlobCommand("sub/*.txt", root() + "/src"));
  EXPECT_EQ(slash.Output, "<no output>");
  EXPECT_EQ(slash.ExitCode, 0);
  expectNothingExecuted();
}

}  // namespace
}  // namespace backend
