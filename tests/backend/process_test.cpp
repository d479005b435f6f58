#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "backend/process.h"
#include "backend_test_support.h"

namespace backend {
namespace {

using namespace std::chrono_literals;
using backend_test::processEnds;
using backend_test::TempDir;

ProcessResult runSh(const std::string& script, ProcessRequest proc = {}, const core::Context& ctx = core::Context::Background()) {
  proc.Argv = {"sh", "-c", script};
  return RunProcess(ctx, proc);
}

TEST(RunProcess, CapturesBothStreamsSeparatelyAndTheStatus) {
  auto r = runSh("printf 'out\\n'; printf 'err\\n' >&2; exit 3");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.ExitStatus, 3);
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  EXPECT_EQ(r.Failure()->Text(), "exit status 3");

  ProcessRequest merged;
  merged.MergeOutput = true;
  auto m = runSh("echo a; echo b >&2; echo c", merged);
  EXPECT_EQ(m.Stdout, "a\nb\nc\n");
  EXPECT_EQ(m.Stderr, "");
  EXPECT_TRUE(m.Success());
}

TEST(RunProcess, MegabytesOnBothStreamsAtOnceNeverBlock) {
  // Each stream gets 8 MB, written alternately in large pieces: a runner that reads one
  // stream to its end before the other would block forever.
  auto r = runSh("i=0; while [ $i -lt 8 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; i=$((i+1)); done");
  ASSERT_TRUE(r.Success()) << (r.Failure() ? r.Failure()->Text() : "");
  EXPECT_EQ(r.Stdout.size(), 8u << 20);
  EXPECT_EQ(r.Stderr.size(), 8u << 20);
}

TEST(RunProcess, CaptureLimitsKeepTheStartAndTellWhetherTextFollowed) {
  struct Case {
    const char* script;  // its standard error gets the same bytes
    CaptureLimit limit;
    std::string kept;
    bool cut;
  } cases[] = {
      {"printf abcdef", {3, false}, "abc", true},
      {"printf abc", {3, false}, "abc", false},
      {"printf 'abc  \\n\\t'", {3, false}, "abc", false},  // only white space past the limit
      {"printf '   \\n\\tx  '", {3, true}, " x ", false},
      {"printf '   \\n\\tx y'", {3, true}, " x ", true},
      {"printf '     '", {3, true}, " ", false},
      {"printf '  abcdef'", {3, true}, " ab", true},
      {"printf abcdef", {0, true}, "", true},
      {"printf '  ab'", {}, "  ab", false},
  };
  for (const auto& c : cases) {
    ProcessRequest proc;
    proc.StdoutLimit = c.limit;
    proc.StderrLimit = c.limit;
    auto r = runSh(std::string(c.script) + "; " + c.script + " >&2", proc);
    ASSERT_TRUE(r.Success()) << c.script;
    EXPECT_EQ(r.Stdout, c.kept) << c.script;
    EXPECT_EQ(r.Stderr, c.kept) << c.script;
    EXPECT_EQ(r.StdoutCut, c.cut) << c.script;
    EXPECT_EQ(r.StderrCut, c.cut) << c.script;
  }
}

TEST(RunProcess, StandardInputFromMemory) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += static_cast<char>(i * 7);
  ProcessRequest proc;
  proc.Stdin = input;
  auto r = runSh("cat; echo done >&2", proc);
  ASSERT_TRUE(r.Success());
  EXPECT_EQ(r.Stdout, input);
  EXPECT_EQ(r.Stderr, "done\n");

  // A child that never reads its input ends normally; the server is not hurt by SIGPIPE.
  proc.Stdin = std::string(4 << 20, 'x');
  auto q = runSh("exit 0", proc);
  EXPECT_TRUE(q.Success());

  // Without input, standard input is empty.
  auto e = runSh("wc -c");
  EXPECT_EQ(e.Stdout.find_first_not_of(' '), e.Stdout.find('0'));
  EXPECT_EQ(e.Stdout.substr(e.Stdout.find_first_not_of(' ')), "0\n");
}

TEST(RunProcess, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  backend_test::EnvGuard env("VARND_PROCESS_TEST_VALUE", "passed on");
  ProcessRequest proc;
  proc.Dir = dir.path();
  auto r = runSh("pwd; echo \"$VARND_PROCESS_TEST_VALUE\"", proc);
  EXPECT_EQ(r.Stdout, dir.path() + "\npassed on\n");

  proc.Dir = dir / "missing";
  auto m = runSh("true", proc);
  ASSERT_TRUE(m.Err);
  EXPECT_EQ(m.Err->Text(), "chdir " + dir / "missing" + ": no such file or directory");
}

TEST(RunProcess, AGivenEnvironmentReplacesTheServersWhole) {
  backend_test::EnvGuard env("VARND_PROCESS_TEST_SECRET", "server only");
  ProcessRequest proc;
  proc.Env = std::vector<std::string>{"ONLY=this", "EMPTY="};
  // The program is still found on the server's PATH, which the child does not have.
  auto r = runSh("env", proc);
  EXPECT_TRUE(r.Success()) << r.Stderr;
  std::vector<std::string> lines = backend_test::linesOf(r.Stdout);
  // sh adds PWD (and may add SHLVL or "_"), nothing of the server's.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("PWD=") || l.starts_with("SHLVL=") || l.starts_with("_=");
  });
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"EMPTY=", "ONLY=this"}));

  proc.Env = std::nullopt;
  EXPECT_EQ(runSh("echo \"$VARND_PROCESS_TEST_SECRET\"", proc).Stdout, "server only\n");
}

TEST(RunProcess, StartFailures) {
  ProcessRequest proc;
  proc.Argv = {"varnd-no-such-program"};
  auto r = RunProcess(core::Context::Background(), proc);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "exec: \"varnd-no-such-program\": executable file not found in $PATH");

  proc.Argv = {"/nonexistent/prog"};
  r = RunProcess(core::Context::Background(), proc);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "fork/exec /nonexistent/prog: no such file or directory");

  // Nothing starts once the deadline has passed or the context has ended.
  proc.Argv = {"sh", "-c", "echo started"};
  proc.Deadline = core::Clock::now() - 1ms;
  r = RunProcess(core::Context::Background(), proc);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(core::DeadlineExceeded()));
  EXPECT_EQ(r.Stdout, "");

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  proc.Deadline.reset();
  r = RunProcess(ctx, proc);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "context canceled");
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  ProcessRequest proc;
  proc.Deadline = core::Clock::now() + 300ms;
  // The background job prints its pid and would outlive its shell without a group kill.
  auto r = runSh("sleep 1000 & echo $!; echo partial; wait", proc);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Signaled);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_TRUE(r.DeadlineKilled);
  EXPECT_EQ(r.Failure()->Text(), "signal: killed");
  auto nl = r.Stdout.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.Stdout.substr(nl + 1), "partial\n");
  pid_t job = std::stoi(r.Stdout.substr(0, nl));
  EXPECT_TRUE(processEnds(job));
}

TEST(RunProcess, ContextEndKillsTheCommand) {
  TempDir dir;
  const std::string fifo = dir / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled once the command shows that it runs.
  std::thread canceller = backend_test::cancelOnSignal(fifo, cancel);
  auto r = runSh("echo started; echo ready > " + fifo + "; exec sleep 1000", {}, ctx);
  canceller.join();
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Signaled);
  EXPECT_TRUE(r.ContextKilled);
  EXPECT_FALSE(r.DeadlineKilled);
  EXPECT_EQ(r.Stdout, "started\n");
}

TEST(RunProcess, BackgroundJobHoldingTheOutputDoesNotKeepTheCallWaiting) {
  // The shell ends at once; its job keeps the pipes open. The call returns with the
  // shell's status and leaves the job alone.
  auto r = runSh("sleep 1000 & echo $!");
  ASSERT_TRUE(r.Success());
  pid_t job = std::stoi(r.Stdout);
  EXPECT_EQ(::kill(job, 0), 0);
  ::kill(job, SIGKILL);
  EXPECT_TRUE(processEnds(job));
}

TEST(RunProcess, SignalsAreReported) {
  auto r = runSh("kill -TERM $$");
  EXPECT_TRUE(r.Signaled);
  EXPECT_EQ(r.Signal, SIGTERM);
  EXPECT_EQ(r.Failure()->Text(), "signal: terminated");
}

}  // namespace
}  // namespace backend
