// The Docker backend against the stand-in `docker` of tests/support: the client
// invocations, the launch states and the waiting rules.

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/docker.h"
#include "backend_test_support.h"
#include "core/channel.h"

namespace backend {
namespace {

using namespace std::chrono_literals;
using backend_test::EnvGuard;
using backend_test::FakeDocker;
using backend_test::readFile;
using backend_test::RunGate;
using backend_test::TempDir;
using backend_test::writeFile;
using Args = std::vector<std::string>;

struct Notice {
  std::string event, user;
};

class DockerFakeTest : public ::testing::Test {
 protected:
  FakeDocker fake;
  TempDir work;
  const std::string W = work / "workspace";
  const std::string name = std::string("varnd-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  core::Context bg = core::Context::Background();
  core::Channel<Notice> notices{16};

  std::shared_ptr<DockerBackend> make(double timeout = 0, const std::string& host = "", int64_t limit = 0) {
    auto b = NewDockerBackend(name, W, timeout, limit, host, "", "alice");
    b->SetHealthCheckInterval(1ms);
    return b;
  }
  StatusNotifier notifier() {
    return [this](const std::string& event, const std::string& user) { notices.TrySend({event, user}); };
  }
  Notice nextNotice() {
    return backend_test::receiveWithin(notices).value_or(Notice{"<none>", ""});
  }
  // The next value on a channel, or "<none>" when none comes within a minute.
  static std::string receive(core::Channel<std::string>& ch) {
    return backend_test::receiveWithin(ch).value_or("<none>");
  }
  Args launchCalls() const {
    Args out;
    for (auto& c : fake.calls()) out.push_back(c[0] == "-H" ? c[2] : c[0]);
    return out;
  }
};

TEST_F(DockerFakeTest, Defaults) {
  auto d = NewDockerBackend("", "", 0, 0, "", "", "bob");
  EXPECT_EQ(d->ContainerName(), "varn-skills-sandbox");
  EXPECT_EQ(d->Workdir(), "/workspace");
  EXPECT_EQ(d->TimeoutSeconds(), 120);
  EXPECT_EQ(d->MaxOutputBytes(), 100000);
  EXPECT_EQ(d->Image(), "python:3.11-slim");
  EXPECT_EQ(d->ContainerStatus(), "idle");
  EXPECT_EQ(d->ContainerError(), "");
  EXPECT_EQ(NewDockerBackend("n", "/w", 2.9, -5, "", "img", "bob")->TimeoutSeconds(), 2);
  EXPECT_EQ(*d->ResolvePath("a/../b"), "/workspace/b");
  EXPECT_EQ(d->dockerCmd({"ps"}), (Args{"docker", "ps"}));
  EXPECT_EQ(NewDockerBackend("", "", 0, 0, "tcp://h:2375", "", "")->dockerCmd({"ps"}),
            (Args{"docker", "-H", "tcp://h:2375", "ps"}));
}

TEST_F(DockerFakeTest, FirstCommandStartsTheContainerThenRunsInTheWorkdir) {
  auto b = make();
  testing::internal::CaptureStderr();
  auto r = b->Execute(bg, "pwd; echo warn >&2; exit 3");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.Output, W + "\n\n[stderr] warn\n\nExit code: 3");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(b->ContainerStatus(), "launched");

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Args{"inspect", "--format", "{{.State.Running}}", name}));
  EXPECT_EQ(calls[1], (Args{"rm", "-f", name}));
  EXPECT_EQ(calls[2], (Args{"run", "-d", "--name", name, "-w", W, "python:3.11-slim", "sleep", "infinity"}));
  ASSERT_EQ(calls[3].size(), 10u);
  EXPECT_EQ((Args(calls[3].begin(), calls[3].begin() + 6)), (Args{"exec", "-w", W, name, "sh", "-c"}));
  // The command runs under the container's own time limit, passed as arguments.
  EXPECT_NE(calls[3][6].find("timeout"), std::string::npos);
  EXPECT_EQ((Args(calls[3].begin() + 7, calls[3].end())), (Args{"sh", "120", "pwd; echo warn >&2; exit 3"}));

  EXPECT_NE(log.find("Launching sandbox container \"" + name + "\" on local daemon..."), std::string::npos) << log;
  EXPECT_NE(log.find("Sandbox container \"" + name + "\" launched on local daemon"), std::string::npos) << log;

  // Launched: later commands go straight to exec.
  fake.clearCalls();
  EXPECT_EQ(b->Execute(bg, "echo 'it'\\''s' \"$0\" `echo x`").Output, "it's sh x\n");
  EXPECT_EQ(launchCalls(), (Args{"exec"}));

  // An empty command is refused without any client call.
  fake.clearCalls();
  auto empty = b->Execute(bg, "");
  EXPECT_EQ(empty.Output, "Error: Command must be a non-empty string.");
  EXPECT_EQ(empty.ExitCode, 1);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DockerFakeTest, DockerHostGoesFirstInEveryCall) {
  auto b = make(0, "tcp://sandbox.example:2375");
  testing::internal::CaptureStderr();
  EXPECT_EQ(b->Execute(bg, "echo hi").Output, "hi\n");
  std::string log = testing::internal::GetCapturedStderr();
  b->UploadFiles(bg, {{"f", "x"}});
  b->DownloadFiles(bg, {"f"});
  b->StopContainer();
  auto calls = fake.calls();
  ASSERT_GE(calls.size(), 8u);
  for (auto& c : calls) {
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0], "-H");
    EXPECT_EQ(c[1], "tcp://sandbox.example:2375");
  }
  EXPECT_NE(log.find("Launching sandbox container \"" + name + "\" on tcp://sandbox.example:2375..."), std::string::npos);
}

TEST_F(DockerFakeTest, HealthChecks) {
  {
    // Three checks of a stopped container, then removal and a fresh run.
    EnvGuard retries("SANDBOX_HEALTH_RETRIES", "3");
    fake.addContainer(name, W, /*running=*/false);
    ASSERT_TRUE(make()->EnsureContainer());
    EXPECT_EQ(launchCalls(), (Args{"inspect", "inspect", "inspect", "rm", "run"}));
  }
  {
    // No check at all: the running container is replaced.
    fake.clearCalls();
    EnvGuard retries("SANDBOX_HEALTH_RETRIES", "0");
    ASSERT_TRUE(make()->EnsureContainer());
    EXPECT_EQ(launchCalls(), (Args{"rm", "run"}));
  }
  {
    // Leading white space skipped, the rest after the number ignored; junk means 1.
    fake.clearCalls();
    fake.addContainer(name, W, false);
    EnvGuard retries("SANDBOX_HEALTH_RETRIES", " 2 tries");
    ASSERT_TRUE(make()->EnsureContainer());
    EXPECT_EQ(launchCalls(), (Args{"inspect", "inspect", "rm", "run"}));
    fake.clearCalls();
    EnvGuard junk("SANDBOX_HEALTH_RETRIES", "many");
    fake.addContainer(name, W, false);
    ASSERT_TRUE(make()->EnsureContainer());
    EXPECT_EQ(launchCalls(), (Args{"inspect", "rm", "run"}));
  }
  {
    // A running container is kept; "TRUE" in capitals counts as running.
    fake.clearCalls();
    fake.setInspectOutput("TRUE\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(make()->EnsureContainer());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(launchCalls(), (Args{"inspect"}));
    EXPECT_NE(log.find("Docker sandbox container \"" + name + "\" is running"), std::string::npos);
  }
}

// Two server processes on one daemon: the one whose `docker run` meets a name conflict
// lost the race and uses the container the other launched, once it runs; a conflicting
// container that never runs is a failure.
TEST_F(DockerFakeTest, AContainerAnotherProcessLaunchedIsAdopted) {
  EnvGuard retries("SANDBOX_HEALTH_RETRIES", "1");
  for (bool othersRuns : {true, false}) {
    SCOPED_TRACE(othersRuns);
    fake.clearCalls();
    auto b = make();
    RunGate gate(fake);
    auto started = std::async(std::launch::async, [&] { return b->EnsureContainer(); });
    ASSERT_EQ(gate.waitStarted(), name);
    fake.addContainer(name, W, othersRuns);  // the other process's run got there first
    gate.open("ok");
    auto r = started.get();
    EXPECT_EQ(launchCalls(), (Args{"inspect", "rm", "run", "inspect"}));
    if (othersRuns) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("is already in use"), std::string::npos) << r.error().Text();
    }
    fake.clearCalls();
    b->StopContainer();
  }
}

TEST_F(DockerFakeTest, FailedStartOnFirstUseLeavesIdleAndIsTriedAgain) {
  auto b = make();
  fake.failRuns("Unable to find image 'python:3.11-slim' locally\ndocker: Error response from daemon: pull access denied.\n");
  auto r = b->Execute(bg, "echo hi");
  EXPECT_EQ(r.Output,
            "Error: failed to launch container: Unable to find image 'python:3.11-slim' locally\n"
            "docker: Error response from daemon: pull access denied.: exit status 125");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(b->ContainerStatus(), "idle");
  EXPECT_EQ(b->ContainerError(), "");

  fake.succeedRuns();
  EXPECT_EQ(b->Execute(bg, "echo hi").Output, "hi\n");
  EXPECT_EQ(b->ContainerStatus(), "launched");
}

TEST_F(DockerFakeTest, MissingClient) {
  TempDir empty;
  EnvGuard path("PATH", empty.path());
  auto r = make()->Execute(bg, "echo hi");
  EXPECT_EQ(r.Output, "Error: failed to launch container: : exec: \"docker\": executable file not found in $PATH");
}

TEST_F(DockerFakeTest, BackgroundLaunchSucceedsAndAWaitingCommandThenRuns) {
  auto b = make();
  RunGate gate(fake);
  core::Channel<std::string> waiting(4);
  b->SetWaitObserver([&](const std::string& s) { waiting.TrySend(s); });

  b->LaunchContainerAsync(notifier());
  EXPECT_EQ(b->ContainerStatus(), "launching");
  auto first = nextNotice();
  EXPECT_EQ(first.event, "container_status");
  EXPECT_EQ(first.user, "alice");
  ASSERT_EQ(gate.waitStarted(), name);
  EXPECT_EQ(b->ContainerStatus(), "launching");

  auto command = std::async(std::launch::async, [&] { return b->Execute(bg, "echo ran"); });
  EXPECT_EQ(receive(waiting), "launching");  // the command waits for the launch
  gate.open("ok");
  EXPECT_EQ(command.get().Output, "ran\n");
  auto second = nextNotice();
  EXPECT_EQ(second.event, "container_status");
  EXPECT_EQ(second.user, "alice");
  EXPECT_EQ(b->ContainerStatus(), "launched");
  EXPECT_EQ(b->ContainerError(), "");
  EXPECT_EQ(fake.calls("run").size(), 1u);

  // Stopping removes the container and goes back to idle; a late cancel does nothing.
  b->CancelLaunch();
  fake.clearCalls();
  b->StopContainer();
  EXPECT_EQ(fake.calls(), (std::vector<Args>{{"rm", "-f", name}}));
  EXPECT_EQ(b->ContainerStatus(), "idle");
  EXPECT_FALSE(fake.hasContainer(name));
}

TEST_F(DockerFakeTest, BackgroundLaunchFailure) {
  auto b = make();
  core::Channel<std::string> waiting(4);
  b->SetWaitObserver([&](const std::string& s) { waiting.TrySend(s); });
  const std::string failure = "failed to launch container: docker: Error response from daemon: gate said fail.: exit status 125";
  {
    RunGate gate(fake);
    b->LaunchContainerAsync(notifier());
    nextNotice();
    ASSERT_EQ(gate.waitStarted(), name);
    // A wait that began while launching names "launching", with the failure text.
    auto command = std::async(std::launch::async, [&] { return b->Execute(bg, "echo never"); });
    EXPECT_EQ(receive(waiting), "launching");
    gate.open("fail");
    auto r = command.get();
    EXPECT_EQ(r.Output, "Error: container not available (status: launching). " + failure);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(nextNotice().event, "container_status");
  }
  EXPECT_EQ(b->ContainerStatus(), "error");
  EXPECT_EQ(b->ContainerError(), failure);

  // In the state "error" commands fail at once, without waiting or calling the client.
  fake.clearCalls();
  auto r = b->Execute(bg, "echo hi");
  EXPECT_EQ(r.Output, "Error: container not available (status: error). " + failure);
  EXPECT_TRUE(fake.calls("exec").empty());
  EXPECT_FALSE(waiting.TryReceive().has_value());
  // Transfers go on and fail per file.
  EXPECT_EQ(b->UploadFiles(bg, {{"a.txt", "x"}})[0].Error, "permission_denied");
  EXPECT_EQ(b->DownloadFiles(bg, {"a.txt"})[0].Error, "file_not_found");

  // Until the backend is stopped (or launched again): then the next command starts it.
  b->StopContainer();
  EXPECT_EQ(b->ContainerStatus(), "idle");
  EXPECT_EQ(b->ContainerError(), "");
  EXPECT_EQ(b->Execute(bg, "echo hi").Output, "hi\n");
  EXPECT_EQ(b->ContainerStatus(), "launched");
}

TEST_F(DockerFakeTest, WaitForALaunchIsBounded) {
  auto b = make();
  b->SetLaunchWaitLimit(20ms);
  RunGate gate(fake);
  b->LaunchContainerAsync(nullptr);
  ASSERT_EQ(gate.waitStarted(), name);
  auto r = b->Execute(bg, "echo hi");
  EXPECT_EQ(r.Output, "Error: container not available (status: launching). ");
  EXPECT_EQ(r.ExitCode, 1);

  // A caller that gives up stops waiting too.
  b->SetLaunchWaitLimit(1min);
  auto [ctx, cancel] = core::WithCancel(bg);
  b->SetWaitObserver([c = cancel](const std::string&) { c(); });
  EXPECT_EQ(b->Execute(ctx, "echo hi").Output, "Error: context canceled");
  b->SetWaitObserver(nullptr);

  gate.open("ok");
  // The launch ends by itself; the next command runs once it has.
  b->SetLaunchWaitLimit(1min);
  EXPECT_EQ(b->Execute(bg, "echo hi").Output, "hi\n");
  EXPECT_EQ(b->ContainerStatus(), "launched");
}

TEST_F(DockerFakeTest, CallersFindingIdleTogetherStartTheContainerOnce) {
  for (const std::string verdict : {"fail", "ok"}) {
    SCOPED_TRACE(verdict);
    fake.clearCalls();
    auto b = make();
    core::Channel<std::string> joined(4);
    b->SetWaitObserver([&](const std::string& s) { joined.TrySend(s); });
    RunGate gate(fake);
    auto first = std::async(std::launch::async, [&] { return b->Execute(bg, "echo one"); });
    ASSERT_EQ(gate.waitStarted(), name);
    auto second = std::async(std::launch::async, [&] { return b->Execute(bg, "echo two"); });
    EXPECT_EQ(receive(joined), "idle");  // the second joins the start under way
    EXPECT_EQ(b->ContainerStatus(), "idle");
    gate.open(verdict);
    auto r1 = first.get();
    auto r2 = second.get();
    EXPECT_EQ(fake.calls("run").size(), 1u);
    EXPECT_EQ(fake.calls("inspect").size(), 1u);
    if (verdict == "ok") {
      EXPECT_EQ(r1.Output, "one\n");
      EXPECT_EQ(r2.Output, "two\n");
      EXPECT_EQ(b->ContainerStatus(), "launched");
    } else {
      // Both callers get the one start's failure; the backend stays idle.
      EXPECT_EQ(r1.Output, "Error: failed to launch container: docker: Error response from daemon: gate said fail.: exit status 125");
      EXPECT_EQ(r2.Output, r1.Output);
      EXPECT_EQ(b->ContainerStatus(), "idle");
    }
    b->StopContainer();
  }
}

// Deleting an instance or switching its backend while its container start is under way:
// the start's `docker run` is ended before the removal, so no container is left behind,
// and nothing starts one afterwards.
TEST_F(DockerFakeTest, ReleaseEndsAStartUnderWayBeforeRemovingTheContainer) {
  for (const std::string how : {"background launch", "first use"}) {
    SCOPED_TRACE(how);
    fake.clearCalls();
    auto b = make();
    RunGate gate(fake);
    std::future<ExecuteResponse> command;
    if (how == "background launch") {
      b->LaunchContainerAsync(notifier());
      EXPECT_EQ(nextNotice().event, "container_status");
    } else {
      command = std::async(std::launch::async, [&] { return b->Execute(bg, "echo hi"); });
    }
    ASSERT_EQ(gate.waitStarted(), name);

    b->Release();
    // A run that outlived the release would go on now and create the container.
    EXPECT_FALSE(gate.letGoIfHeld("ok"));
    if (command.valid()) {
      EXPECT_TRUE(command.get().Output.starts_with("Error: failed to launch container: "));
    } else {
      EXPECT_EQ(nextNotice().event, "container_status");  // the launch has ended
    }
    EXPECT_FALSE(fake.hasContainer(name));
    EXPECT_EQ(launchCalls(), (Args{"inspect", "rm", "run", "rm"}));
    EXPECT_EQ(b->ContainerStatus(), "idle");

    fake.clearCalls();
    EXPECT_EQ(b->Execute(bg, "echo hi").Output, "Error: container backend was removed");
    b->LaunchContainerAsync(notifier());
    EXPECT_EQ(b->ContainerStatus(), "idle");
    EXPECT_TRUE(fake.calls().empty());
  }
}

// A daemon that does not answer holds a removal only up to its time limit.
TEST_F(DockerFakeTest, TheRemovalHasATimeLimit) {
  auto b = make();
  b->SetRemoveTimeLimit(200ms);
  fake.addContainer(name, W);
  fake.holdRemovals();
  core::Channel<bool> released(1);
  std::thread releaser([&] {
    b->Release();
    released.TrySend(true);
  });
  auto done = backend_test::receiveWithin(released);
  fake.letRemovalsGo();  // a removal still held (without a limit) ends now
  releaser.join();
  EXPECT_TRUE(done.has_value()) << "the release waited for the removal without limit";
  EXPECT_EQ(fake.calls("rm").size(), 1u);
  EXPECT_EQ(b->ContainerStatus(), "idle");
}

TEST_F(DockerFakeTest, UploadsAndDownloadsThroughExec) {
  auto b = make();
  ASSERT_EQ(b->Execute(bg, "true").ExitCode, 0);
  fake.clearCalls();
  const std::string binary("\x00\x01\xff 'quote' \"dq\" $x `y` \\ \r\n", 27);
  writeFile(W + "/blocker", "a regular file");
  auto up = b->UploadFiles(bg, {{"it's dir/it's.bin", binary}, {"../escape", "x"}, {"blocker/inside", "y"}, {"empty", ""}});
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0].Path, W + "/it's dir/it's.bin");
  EXPECT_EQ(up[0].Error, "");
  EXPECT_EQ(readFile(W + "/it's dir/it's.bin"), binary);
  EXPECT_EQ(up[1].Path, "../escape");
  EXPECT_EQ(up[1].Error, "path \"../escape\" is outside workspace \"" + W + "\"");
  EXPECT_EQ(up[2].Path, W + "/blocker/inside");
  EXPECT_EQ(up[2].Error, "permission_denied");
  EXPECT_EQ(up[3].Error, "");
  EXPECT_EQ(readFile(W + "/empty"), "");

  auto calls = fake.calls();
  ASSERT_GE(calls.size(), 2u);
  const std::string q = "'" + W + "/it'\\''s dir/it'\\''s.bin'";
  EXPECT_EQ(calls[0], (Args{"exec", name, "mkdir", "-p", W + "/it's dir"}));
  EXPECT_EQ(calls[1], (Args{"exec", "-i", name, "sh", "-c", "base64 -d > " + q + " && chmod 666 " + q}));

  fake.clearCalls();
  auto down = b->DownloadFiles(bg, {"it's dir/it's.bin", "missing", "/etc/passwd", "it's dir", "empty"});
  ASSERT_EQ(down.size(), 5u);
  EXPECT_EQ(down[0].Path, W + "/it's dir/it's.bin");
  EXPECT_EQ(down[0].Content, binary);
  EXPECT_EQ(down[0].Error, "");
  EXPECT_EQ(down[1].Path, W + "/missing");
  EXPECT_EQ(down[1].Error, "file_not_found");
  EXPECT_EQ(down[2].Path, "/etc/passwd");
  EXPECT_EQ(down[2].Error, "path \"/etc/passwd\" is outside workspace \"" + W + "\"");
  EXPECT_EQ(down[3].Error, "file_not_found");
  EXPECT_EQ(down[4].Error, "");
  EXPECT_EQ(down[4].Content, "");
  EXPECT_EQ(fake.calls()[0], (Args{"exec", name, "sh", "-c", "base64 " + q}));

  // Output that is not base64 is a decode error.
  TempDir bin;
  writeFile(bin / "base64", "#!/bin/sh\necho 'not*base64'\n");
  std::filesystem::permissions(bin / "base64", std::filesystem::perms::owner_all);
  EnvGuard path("PATH", bin.path() + ":" + ::getenv("PATH"));
  auto bad = b->DownloadFiles(bg, {"empty"});
  EXPECT_EQ(bad[0].Path, W + "/empty");
  EXPECT_EQ(bad[0].Error, "decode_error");
}

TEST_F(DockerFakeTest, TimeLimits) {
  // Half a second keeps 0 whole seconds: nothing can start.
  auto zero = make(0.5);
  auto r = zero->Execute(bg, "touch started");
  EXPECT_EQ(r.Output, "Error: Command timed out after 0.0 seconds.");
  EXPECT_EQ(r.ExitCode, 124);
  EXPECT_FALSE(std::filesystem::exists(W + "/started"));

  // Past the limit: the output so far and exit code -1, whoever ended the command.
  auto one = make(1);
  r = one->Execute(bg, "echo before; sleep 30; echo after");
  EXPECT_EQ(r.Output, "before\n\nExit code: -1");
  EXPECT_EQ(r.ExitCode, -1);
  auto exec = fake.calls("exec").back();
  EXPECT_EQ(exec[exec.size() - 2], "1");

  // A command's own status 124 within the limit is its own.
  EXPECT_EQ(one->Execute(bg, "exit 124").Output, "<no output>\n\nExit code: 124");
}

TEST_F(DockerFakeTest, CancelledCommandIsStoppedWhereItRuns) {
  // The stand-in runs the command on this machine. Its job has a session of its own, so,
  // as in a real container, it outlives the client killed on cancellation: only the stop
  // that follows can end it.
  fake.addContainer(name, W);
  auto b = make(300);
  const std::string fifo = work / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = backend_test::executeCancelledOnceRunning(
      fifo, [&](const core::Context& ctx, const std::string& command) { return b->Execute(ctx, command); });
  EXPECT_EQ(r.ExitCode, -1);
  const auto pids = backend_test::pidsIn(readFile(W + "/pids"));
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    bool ended = backend_test::processEnds(pid);
    EXPECT_TRUE(ended) << pid;
    if (!ended) ::kill(pid, SIGKILL);
  }

  // The stop was an exec of its own, for the same state file, which is gone afterwards.
  auto execs = fake.calls("exec");
  ASSERT_EQ(execs.size(), 2u);
  const std::string& wrapper = execs[0][6];
  ASSERT_TRUE(wrapper.starts_with("f=/")) << wrapper;
  const std::string stateFile = wrapper.substr(2, wrapper.find('\n') - 2);
  EXPECT_EQ((Args(execs[1].begin(), execs[1].begin() + 4)), (Args{"exec", name, "sh", "-c"}));
  EXPECT_TRUE(execs[1].back().starts_with("f=" + stateFile + "\n")) << execs[1].back();
  EXPECT_FALSE(std::filesystem::exists(stateFile));
  EXPECT_FALSE(std::filesystem::exists(stateFile + ".stop"));

  // A command that ends by itself needs no stop.
  fake.clearCalls();
  EXPECT_EQ(b->Execute(bg, "echo done").Output, "done\n");
  EXPECT_EQ(fake.calls("exec").size(), 1u);
}

}  // namespace
}  // namespace backend
