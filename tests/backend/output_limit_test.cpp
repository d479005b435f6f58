// Command output is kept only as far as the result can show it: the result is the one a
// whole capture gives, and output far beyond the limit costs no memory.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/docker.h"
#include "backend/local.h"
#include "backend/process.h"
#include "backend/result.h"
#include "backend_test_support.h"

namespace backend {
namespace {

using backend_test::FakeDocker;
using backend_test::TempDir;

const auto kFarFuture = core::Clock::now() + std::chrono::hours(1);

ProcessResult runSh(const std::string& script, std::optional<int64_t> limitFor) {
  ProcessRequest proc;
  proc.Argv = {"sh", "-c", script};
  if (limitFor) limitCapture(proc, *limitFor);
  return RunProcess(core::Context::Background(), proc);
}

ExecuteResponse resultOf(ProcessResult run, int64_t limit) {
  return assembleResult(outcomeOf(std::move(run), kFarFuture), 120, limit, "Error executing command: ");
}

// Starts a new measure of this process's largest resident size.
bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The largest resident size of this process since the last reset, in KiB.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Every case against several limits, so that the cut falls before, inside and after each
// part: stdout, the "[stderr] " lines, white space to trim, the exit code.
TEST(OutputLimit, LimitedCaptureGivesTheWholeCapturesResult) {
  const char* scripts[] = {
      "printf short",
      "printf '0123456789abcdefghij'",
      "printf '0123456789abcdefghijk\\n\\n\\n'; exit 3",
      "head -c 100000 /dev/zero",
      "printf 'out\\n'; printf '  one\\ntwo\\n\\n' >&2; exit 2",
      "printf '%600s' '' >&2",                              // white space only, longer than the limit
      "printf '%600s\\n\\t' '' >&2; printf 'late text\\n' >&2",  // leading white space longer than the limit
      "printf 'abcdefghij%40s\\n\\n\\n\\nmore' '' >&2",        // white space where the kept part ends, text after
      "printf 'abcdefghij%40s\\n\\n\\n\\n' '' >&2; exit 1",     // white space to the end
      "yes '' | head -n 300 >&2; printf x >&2",             // each byte a line of its own
      "printf 'stdout part\\n'; yes 'err line' | head -n 500 >&2; exit 4",
      "head -c 5000 /dev/zero; yes | head -c 5000 >&2",
      "kill -KILL $$",
  };
  for (int64_t limit : {1, 5, 20, 64, 4096}) {
    for (const char* script : scripts) {
      ProcessResult limited = runSh(script, limit);
      EXPECT_LE(limited.Stdout.size(), size_t(limit) + 1) << script;
      EXPECT_LE(limited.Stderr.size(), size_t(limit) + 1) << script;
      ExecuteResponse got = resultOf(std::move(limited), limit);
      ExecuteResponse want = resultOf(runSh(script, std::nullopt), limit);
      EXPECT_EQ(got.Output, want.Output) << script << " (limit " << limit << ")";
      EXPECT_EQ(got.ExitCode, want.ExitCode) << script << " (limit " << limit << ")";
      EXPECT_EQ(got.Truncated, want.Truncated) << script << " (limit " << limit << ")";
    }
  }
}

TEST(OutputLimit, EndlessOutputIsDrainedButNotKept) {
  ASSERT_TRUE(resetPeakResident());
  const long before = peakResidentKiB();
  ProcessResult r = runSh("head -c 400000000 /dev/zero; yes | head -c 100000000 >&2; exit 5", kDefaultMaxOutputBytes);
  // What the runner holds stays at the limit, whatever the command wrote.
  EXPECT_EQ(r.Stdout.size(), size_t(kDefaultMaxOutputBytes) + 1);
  EXPECT_LE(r.Stdout.capacity(), size_t(1) << 20);
  EXPECT_LE(r.Stderr.capacity(), size_t(1) << 20);
  EXPECT_TRUE(r.StdoutCut);
  EXPECT_TRUE(r.StderrCut);
  ExecuteResponse got = resultOf(std::move(r), kDefaultMaxOutputBytes);
  EXPECT_EQ(got.Output, std::string(100000, '\0') + "\n\n... Output truncated at 100000 bytes.\n\nExit code: 5");
  EXPECT_EQ(got.ExitCode, 5);
  EXPECT_TRUE(got.Truncated);
  EXPECT_LT(peakResidentKiB() - before, 100 * 1024);
}

// Both backends capture within the limit: a whole capture here would need 400 MB.
TEST(OutputLimit, BackendsKeepMemoryBounded) {
  const std::string command = "head -c 400000000 /dev/zero";
  const std::string want = std::string(100000, '\0') + "\n\n... Output truncated at 100000 bytes.";
  TempDir base;
  FakeDocker fake;
  const std::string workdir = base / "docker-workspace";
  fake.addContainer("varnd-output-limit", workdir);
  std::vector<std::pair<std::string, std::shared_ptr<Backend>>> backends = {
      {"local", NewLocalBackend(base.path(), 0, "alice", 0)},
      {"docker", NewDockerBackend("varnd-output-limit", workdir, 0, 0, "", "", "alice")},
  };
  for (auto& [name, b] : backends) {
    ASSERT_TRUE(resetPeakResident());
    const long before = peakResidentKiB();
    ExecuteResponse r = b->Execute(core::Context::Background(), command);
    EXPECT_EQ(r.Output, want) << name;
    EXPECT_TRUE(r.Truncated) << name;
    EXPECT_LT(peakResidentKiB() - before, 100 * 1024) << name;
  }
}

}  // namespace
}  // namespace backend
