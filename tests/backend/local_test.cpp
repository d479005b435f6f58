/*
 * Tests drive LocalBackend, built by NewLocalBackend over a fresh temporary base directory,
 * through workdir naming, the fallback when the base cannot be created, the output rules of
 * Execute, output and time limits, the environment allow-list, cancellation, concurrent commands
 * and file upload and download. A global environment puts /usr/bin and /bin at the front of PATH
 * before any test runs. Each test gets its own TempDir and a backend for user "alice" whose zero
 * limits select the defaults of 120 seconds and 100000 bytes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "backend/local.h"
#include "backend_test_support.h"

namespace backend {
namespace {

using backend_test::readFile;
using backend_test::TempDir;
using backend_test::writeFile;

// The real tools of this machine are found first: a version manager's python3 shim in
// front of them would only add start-up time to every command.
class RealToolsFirst : public ::testing::Environment {
 public:
  // Runs once before all tests, and only when /usr/bin/python3 is executable; the PATH expected in
  // the environment test is read after this change, so it includes the prefix.
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) == 0) {
      // An unset PATH counts as empty, which gives "/usr/bin:/bin:" with a trailing colon.
      std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
      ::setenv("PATH", ("/usr/bin:/bin:" + path).c_str(), 1);
    }
  }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start; gtest takes ownership of the pointer.
[[maybe_unused]] auto* const realToolsFirst = ::testing::AddGlobalTestEnvironment(new RealToolsFirst);

// Keeps everything before the last slash, so "/t/varnd-workspaces-1000-q/carol" becomes
// "/t/varnd-workspaces-1000-q"; with no slash, rfind gives npos and the whole string is returned.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class LocalBackendTest : public ::testing::Test {
 protected:
  TempDir base;
  std::shared_ptr<LocalBackend> b = NewLocalBackend(base.path(), 0, "alice", 0);
  core::Context bg = core::Context::Background();
};

TEST_F(LocalBackendTest, ConstructionDefaults) {
  EXPECT_EQ(b->Workdir(), base / "alice");
  struct stat st;
  ASSERT_EQ(::stat(b->Workdir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(b->TimeoutSeconds(), 120);
  EXPECT_EQ(b->MaxOutputBytes(), 100000);
  EXPECT_EQ(b->ContainerStatus(), "launched");
  EXPECT_EQ(b->ContainerError(), "");
  // Resolution is lexical here: "x/../y" folds to "y" below the workdir.
  EXPECT_EQ(*b->ResolvePath("x/../y"), base / "alice/y");

  // Trailing slashes on the base do not double up in the workdir. A timeout of 2.9 keeps only the
  // whole 2 seconds, while the output limit of 7 is kept as given.
  EXPECT_EQ(NewLocalBackend(base.path() + "//", 7, "bob", 2.9)->Workdir(), base / "bob");
  EXPECT_EQ(NewLocalBackend(base.path(), 7, "bob", 2.9)->TimeoutSeconds(), 2);
  EXPECT_EQ(NewLocalBackend(base.path(), 7, "bob", 2.9)->MaxOutputBytes(), 7);
}

TEST_F(LocalBackendTest, UserNamesStayOneDirectoryBelowTheBase) {
  // A name that would reach outside the base, or into another user's directory, gets an
  // escaped directory name of its own.
  EXPECT_EQ(NewLocalBackend(base / "users", 0, "../evil", 0)->Workdir(), base / "users/%2E%2E%2Fevil");
  EXPECT_EQ(NewLocalBackend(base / "users", 0, "..", 0)->Workdir(), base / "users/%2E%2E");
  EXPECT_EQ(NewLocalBackend(base / "users", 0, "a/../bob", 0)->Workdir(), base / "users/a%2F%2E%2E%2Fbob");
  EXPECT_EQ(NewLocalBackend(base / "users", 0, "carol", 0)->Workdir(), base / "users/carol");
}

TEST_F(LocalBackendTest, BaseThatCannotBeCreatedFallsBackToAPrivatePerUserFolder) {
  TempDir tmp;
  backend_test::EnvGuard env("TMPDIR", tmp.path());
  // base/file is a regular file, so creating base/file/sub fails with "not a directory" and the
  // backend falls back to a folder under TMPDIR.
  writeFile(base / "file", "not a directory");
  testing::internal::CaptureStderr();
  auto alice = NewLocalBackend(base / "file/sub", 0, "alice", 0);
  auto bob = NewLocalBackend(base / "file/sub", 0, "bob", 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Warning: could not create workdir " + base / "file/sub/alice" + ": mkdir " + base / "file" +
                     ": not a directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Local sandbox backend ready (workdir=" + alice->Workdir() + ", user=alice)"), std::string::npos);

  // Each user has a directory of their own below one private folder, never the shared
  // temporary directory itself.
  EXPECT_NE(alice->Workdir(), bob->Workdir());
  EXPECT_NE(alice->Workdir(), tmp.path());
  // The folder name carries the effective uid, and its mode must be exactly 0700; lstat is used so
  // that a link standing in its place is not followed.
  const std::string priv = tmp.path() + "/varnd-workspaces-" + std::to_string(::geteuid());
  EXPECT_EQ(alice->Workdir(), priv + "/alice");
  EXPECT_EQ(bob->Workdir(), priv + "/bob");
  struct stat st;
  ASSERT_EQ(::lstat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto r = alice->Execute(bg, "pwd");
  EXPECT_EQ(r.Output, priv + "/alice\n");

  // A folder of that name that others may enter is not used: a fresh private one is.
  std::filesystem::remove_all(priv);
  std::filesystem::create_directory(priv);
  // perms::all makes the folder 0777, open to everyone, so the backend must choose another folder
  // with the same prefix that is again 0700.
  std::filesystem::permissions(priv, std::filesystem::perms::all);
  testing::internal::CaptureStderr();
  auto carol = NewLocalBackend(base / "file/sub", 0, "carol", 0);
  testing::internal::GetCapturedStderr();
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(carol->Workdir().rfind(tmp.path() + "/varnd-workspaces-", 0), 0u) << carol->Workdir();
  EXPECT_NE(carol->Workdir(), priv + "/carol");
  const std::string folder = parentOf(carol->Workdir());
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The cases show that a non-zero exit appends "\n\nExit code: N", that empty output reads "<no
// output>", that stderr follows stdout after a blank line with a "[stderr] " prefix and trailing
// whitespace trimmed, that death by signal gives -1, and that an empty command is refused with
// code 1.
TEST_F(LocalBackendTest, ResultRulesOnRealCommands) {
  struct {
    std::string command;
    std::string output;
    int64_t code;
  } cases[] = {
      {"echo a", "a\n", 0},
      {"exit 1", "<no output>\n\nExit code: 1", 1},
      {"echo x; echo warn >&2; exit 2", "x\n\n[stderr] warn\n\nExit code: 2", 2},
      {"echo '  ' >&2", "[stderr] ", 0},
      {"pwd", base / "alice\n", 0},
      {"", "Error: Command must be a non-empty string.", 1},
      {"kill -9 $$", "<no output>\n\nExit code: -1", -1},
  };
  for (const auto& c : cases) {
    auto r = b->Execute(bg, c.command);
    EXPECT_EQ(r.Output, c.output) << c.command;
    EXPECT_EQ(r.ExitCode, c.code) << c.command;
    EXPECT_FALSE(r.Truncated) << c.command;
  }
}

TEST_F(LocalBackendTest, OutputLimit) {
  auto small = NewLocalBackend(base.path(), 10, "alice", 0);
  // Ten bytes fill the limit exactly and are not truncated; the eleventh byte forces the cut, and
  // the truncation notice comes before the exit-code suffix.
  auto exact = small->Execute(bg, "printf 0123456789");
  EXPECT_EQ(exact.Output, "0123456789");
  EXPECT_FALSE(exact.Truncated);
  auto over = small->Execute(bg, "printf 0123456789A; exit 4");
  EXPECT_EQ(over.Output, "0123456789\n\n... Output truncated at 10 bytes.\n\nExit code: 4");
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.ExitCode, 4);

  // The default limit lets an output longer than the tool hook's own 80000-byte
  // shortening through whole, so that the hook sees the full length.
  auto big = b->Execute(bg, "head -c 80001 /dev/zero | tr '\\0' x");
  EXPECT_EQ(big.Output, std::string(80001, 'x'));
  auto huge = b->Execute(bg, "head -c 100001 /dev/zero | tr '\\0' x");
  EXPECT_EQ(huge.Output, std::string(100000, 'x') + "\n\n... Output truncated at 100000 bytes.");
  EXPECT_TRUE(huge.Truncated);
}

TEST_F(LocalBackendTest, TimeLimits) {
  // Half a second keeps 0 whole seconds: nothing can start.
  auto zero = NewLocalBackend(base.path(), 0, "alice", 0.5);
  auto r = zero->Execute(bg, "touch started");
  EXPECT_EQ(r.Output, "Error: Command timed out after 0.0 seconds.");
  EXPECT_EQ(r.ExitCode, 124);
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(std::filesystem::exists(zero->Workdir() + "/started"));

  auto negative = NewLocalBackend(base.path(), 0, "alice", -3);
  EXPECT_EQ(negative->Execute(bg, "true").Output, "Error: Command timed out after -3.0 seconds.");

  // Past the limit the command is killed: its output so far and exit code -1.
  auto one = NewLocalBackend(base.path(), 0, "alice", 1);
  // sleep 30 outlasts the one-second limit: "before" is kept, "after" never comes, and the exit
  // code is -1.
  r = one->Execute(bg, "echo before; sleep 30; echo after");
  EXPECT_EQ(r.Output, "before\n\nExit code: -1");
  EXPECT_EQ(r.ExitCode, -1);
}

TEST_F(LocalBackendTest, CommandsSeeOnlyTheAllowListedEnvironment) {
  backend_test::EnvGuard openai("OPENAI_API_KEY", "sk-server-secret");
  backend_test::EnvGuard client("GATEWAY_CLIENT_SECRET", "client-secret");
  backend_test::EnvGuard home("HOME", "/home/varnd-test");
  backend_test::EnvGuard locale("LC_VARND_TEST", "lc-value");
  backend_test::EnvGuard tool("VARND_TOOL_HOME", "/opt/tool");
  // The extra list adds VARND_TOOL_HOME, which is set, and VARND_NOT_SET, which is not. Secrets
  // stay hidden, while PATH, HOME, LC_* and listed names that are set pass through.
  auto shell = NewLocalBackend(base.path(), 0, "alice", 0, {"VARND_TOOL_HOME", "VARND_NOT_SET"});
  const std::vector<std::string> env = backend_test::linesOf(shell->Execute(bg, "env").Output);
  struct {
    std::string entry;
    bool shown;
  } cases[] = {
      {"OPENAI_API_KEY=sk-server-secret", false},
      {"GATEWAY_CLIENT_SECRET=client-secret", false},
      {std::string("PATH=") + ::getenv("PATH"), true},
      {"HOME=/home/varnd-test", true},
      {"LC_VARND_TEST=lc-value", true},
      {"VARND_TOOL_HOME=/opt/tool", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::find(env.begin(), env.end(), c.entry) != env.end(), c.shown) << c.entry;
  // A passed name that the server does not have is not made up.
  for (const auto& line : env) EXPECT_FALSE(line.starts_with("VARND_NOT_SET")) << line;
}

TEST_F(LocalBackendTest, CancelledContext) {
  auto [ctx, cancel] = core::WithCancel(bg);
  // Cancelled before Execute is called, the command does not run and the call reports the context
  // error with code 1.
  cancel();
  auto r = b->Execute(ctx, "echo hi");
  EXPECT_EQ(r.Output, "Error executing command: context canceled");
  EXPECT_EQ(r.ExitCode, 1);
}

TEST_F(LocalBackendTest, CancelEndsEveryProcessOfTheCommand) {
  const std::string fifo = base / "ready";
  // The FIFO lets the helper wait until the command is running before it cancels; the pids file
  // must then list two processes, and both must end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The background job would outlive its shell if only the shell were killed.
  auto r = backend_test::executeCancelledOnceRunning(
      fifo, [&](const core::Context& ctx, const std::string& command) { return b->Execute(ctx, command); });
  EXPECT_EQ(r.ExitCode, -1);
  const auto pids = backend_test::pidsIn(readFile(b->Workdir() + "/pids"));
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(backend_test::processEnds(pid)) << pid;
}

TEST_F(LocalBackendTest, ConcurrentCommandsAreIndependent) {
  std::vector<std::thread> threads;
  std::vector<ExecuteResponse> results(8);
  // Eight threads share one backend, and each writes only its own result slot; the checks show
  // that no command's stdout or stderr leaks into another's result.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = b->Execute(bg, "echo " + std::to_string(i) + "; echo e" + std::to_string(i) + " >&2"); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].Output, std::to_string(i) + "\n\n[stderr] e" + std::to_string(i));
}

TEST_F(LocalBackendTest, UploadsAndDownloads) {
  // The length 11 keeps the embedded NUL. The content, with 0xff, quotes, $, a backtick and a
  // backslash, must come back byte for byte, stored under a name that contains an apostrophe.
  const std::string binary("\x00\xff\r\n\xc3('\"$`\\", 11);
  auto up = b->UploadFiles(bg, {{"dir/sub/it's.bin", binary},
                                {"/etc/x", "no"},
                                {"plain.txt", "hello"},
                                {"plain.txt/inside", "parent is a file"},
                                {"", "the root itself"}});
  // Results keep the order of the request. Written paths come back absolute, refused ones as
  // given; a file as parent and the empty path both give "permission_denied".
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ(up[0].Path, b->Workdir() + "/dir/sub/it's.bin");
  EXPECT_EQ(up[0].Error, "");
  EXPECT_EQ(up[1].Path, "/etc/x");
  EXPECT_EQ(up[1].Error, "path \"/etc/x\" is outside workspace \"" + b->Workdir() + "\"");
  EXPECT_EQ(up[2].Error, "");
  EXPECT_EQ(up[3].Path, "plain.txt/inside");
  EXPECT_EQ(up[3].Error, "permission_denied");
  EXPECT_EQ(up[4].Path, "");
  EXPECT_EQ(up[4].Error, "permission_denied");
  EXPECT_EQ(readFile(b->Workdir() + "/dir/sub/it's.bin"), binary);

  // A missing file is reported with its absolute path and "file_not_found", and a directory is
  // refused as "permission_denied".
  auto down = b->DownloadFiles(bg, {"dir/sub/it's.bin", "missing.txt", "dir", "../x", "plain.txt"});
  ASSERT_EQ(down.size(), 5u);
  EXPECT_EQ(down[0].Path, b->Workdir() + "/dir/sub/it's.bin");
  EXPECT_EQ(down[0].Content, binary);
  EXPECT_EQ(down[0].Error, "");
  EXPECT_EQ(down[1].Path, b->Workdir() + "/missing.txt");
  EXPECT_EQ(down[1].Error, "file_not_found");
  EXPECT_EQ(down[2].Path, b->Workdir() + "/dir");
  EXPECT_EQ(down[2].Error, "permission_denied");
  EXPECT_EQ(down[3].Path, "../x");
  EXPECT_EQ(down[3].Error, "path \"../x\" is outside workspace \"" + b->Workdir() + "\"");
  EXPECT_EQ(down[4].Content, "hello");

  // A FIFO in the workspace is refused instead of blocking the call.
  ASSERT_EQ(::mkfifo((b->Workdir() + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(b->DownloadFiles(bg, {"pipe"})[0].Error, "permission_denied");

  // Uploading replaces the content of an existing file.
  b->UploadFiles(bg, {{"plain.txt", "bye"}});
  // "bye" is shorter than "hello", so reading exactly "bye" shows the old bytes were dropped and
  // not left behind as "byelo".
  EXPECT_EQ(readFile(b->Workdir() + "/plain.txt"), "bye");
}

}  // namespace
}  // namespace backend
