// The Docker backend against a real engine: the one named by VARND_DOCKER_HOST (see
// scripts/docker-test-env). Without it these tests are skipped, unless
// VARND_REQUIRE_DOCKER=1 says that they must run.

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "backend/docker.h"
#include "backend/process.h"
#include "backend/sandbox.h"
#include "backend_test_support.h"
#include "core/channel.h"

namespace backend {
namespace {

using namespace std::chrono_literals;

class DockerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = ::getenv("VARND_DOCKER_HOST");
    if (!host || !*host) {
      const char* required = ::getenv("VARND_REQUIRE_DOCKER");
      if (required && std::string(required) == "1")
        FAIL() << "VARND_REQUIRE_DOCKER=1 but VARND_DOCKER_HOST is not set (see scripts/docker-test-env)";
      GTEST_SKIP() << "no Docker engine: VARND_DOCKER_HOST is not set (see scripts/docker-test-env)";
    }
    host_ = host;
  }
  void TearDown() override {
    for (auto& b : made_) {
      b->CancelLaunch();
      b->StopContainer();
    }
  }

  std::shared_ptr<DockerBackend> make(double timeout, const std::string& image = "") {
    std::string name = fmt::format("varnd-test-{}-{}-{}", ::getpid(),
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name(), made_.size());
    auto b = NewDockerBackend(name, "", timeout, 0, host_, image, "alice");
    made_.push_back(b);
    return b;
  }

  // Launches in the background and waits for the outcome notice.
  void launch(const std::shared_ptr<DockerBackend>& b) {
    core::Channel<std::string> notices(4);
    b->LaunchContainerAsync([&](const std::string& event, const std::string&) { notices.TrySend(event); });
    EXPECT_EQ(backend_test::receiveWithin(notices, 120s).value_or(""), "container_status");
    EXPECT_EQ(backend_test::receiveWithin(notices, 120s).value_or(""), "container_status");
  }

  // `docker inspect` of the container, straight through the client.
  ProcessResult inspect(const std::string& name) {
    ProcessRequest proc;
    proc.Argv = {"docker", "-H", host_, "inspect", "--format", "{{.State.Running}}", name};
    return RunProcess(core::Context::Background(), proc);
  }

  std::string host_;
  std::vector<std::shared_ptr<DockerBackend>> made_;
  core::Context bg = core::Context::Background();
};

TEST_F(DockerEngineTest, LaunchRunTransferAndRemove) {
  auto b = make(30);
  launch(b);
  ASSERT_EQ(b->ContainerStatus(), "launched") << b->ContainerError();
  EXPECT_EQ(inspect(b->ContainerName()).Stdout, "true\n");

  auto r = b->Execute(bg, "pwd; python3 -c 'print(6 * 7)'; echo warn >&2; exit 5");
  EXPECT_EQ(r.Output, "/workspace\n42\n\n[stderr] warn\n\nExit code: 5");

  const std::string binary("\x00\xff\xfe 'q' \"dq\" $HOME `id` \\ \r\n end", 32);
  auto up = b->UploadFiles(bg, {{"it's dir/data.bin", binary}, {"notes/crlf.txt", "one\r\ntwo\r\n"}, {"/etc/x", "no"}});
  EXPECT_EQ(up[0].Path, "/workspace/it's dir/data.bin");
  EXPECT_EQ(up[0].Error, "");
  EXPECT_EQ(up[1].Error, "");
  EXPECT_EQ(up[2].Error, "path \"/etc/x\" is outside workspace \"/workspace\"");

  auto down = b->DownloadFiles(bg, {"it's dir/data.bin", "missing.txt"});
  EXPECT_EQ(down[0].Content, binary);
  EXPECT_EQ(down[0].Error, "");
  EXPECT_EQ(down[1].Path, "/workspace/missing.txt");
  EXPECT_EQ(down[1].Error, "file_not_found");
  EXPECT_EQ(b->Execute(bg, "stat -c %a " + shellQuote("/workspace/it's dir/data.bin")).Output, "666\n");

  // The file tools' commands work with the image's tools.
  EXPECT_EQ(b->Execute(bg, EditFileCommand("/workspace/notes/crlf.txt", "two\n", "2\n")).Output, "OK\n");
  EXPECT_EQ(b->DownloadFiles(bg, {"notes/crlf.txt"})[0].Content, "one\r\n2\r\n");
  EXPECT_EQ(b->Execute(bg, LsCommand("/workspace/notes")).Output, "/workspace/notes/crlf.txt\tregular file\t8\n");
  EXPECT_EQ(b->Execute(bg, WriteFileCommand("/workspace/w/it's.txt", "a'b$c")).ExitCode, 0);
  EXPECT_EQ(b->Execute(bg, ReadFileCommand("/workspace/w/it's.txt")).Output, "a'b$c");

  // Removal: the engine no longer knows the container; the next command starts it anew.
  b->StopContainer();
  EXPECT_EQ(b->ContainerStatus(), "idle");
  auto gone = inspect(b->ContainerName());
  EXPECT_EQ(gone.ExitStatus, 1);
  EXPECT_EQ(gone.Stdout, "\n");
  EXPECT_EQ(b->Execute(bg, "ls -A /workspace").Output, "<no output>");
  EXPECT_EQ(b->ContainerStatus(), "launched");
}

TEST_F(DockerEngineTest, LaunchOfAMissingImageFails) {
  // The registry named in the image is a closed port on the loopback interface, so the
  // engine cannot pull it and nothing leaves this machine.
  auto b = make(30, "127.0.0.1:1/varnd-missing-image:none");
  launch(b);
  EXPECT_EQ(b->ContainerStatus(), "error");
  const std::string err = b->ContainerError();
  EXPECT_EQ(err.rfind("failed to launch container: ", 0), 0u) << err;
  EXPECT_NE(err.find("exit status 125"), std::string::npos) << err;
  auto r = b->Execute(bg, "echo hi");
  EXPECT_EQ(r.Output, "Error: container not available (status: error). " + err);
  EXPECT_EQ(r.ExitCode, 1);
}

TEST_F(DockerEngineTest, CommandPastItsLimitStopsInsideTheContainer) {
  auto b = make(2);
  auto r = b->Execute(bg, "echo start; sleep 7777; echo never");
  EXPECT_EQ(r.Output, "start\n\nExit code: -1");
  EXPECT_EQ(r.ExitCode, -1);
  // No process of the command is left: every command line in the container is listed.
  auto ps = b->Execute(bg, "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < \"$f\"; echo; done 2>/dev/null");
  EXPECT_EQ(ps.ExitCode, 0);
  EXPECT_EQ(ps.Output.find("sleep 7777"), std::string::npos) << ps.Output;
  EXPECT_NE(ps.Output.find("sleep infinity"), std::string::npos) << ps.Output;

  // Within the limit a command's own status stays its own.
  EXPECT_EQ(b->Execute(bg, "exit 124").Output, "<no output>\n\nExit code: 124");
}

TEST_F(DockerEngineTest, TimeLimitBelowOneSecondStartsNothing) {
  auto b = make(0.5);
  auto r = b->Execute(bg, "touch /workspace/started");
  EXPECT_EQ(r.Output, "Error: Command timed out after 0.0 seconds.");
  EXPECT_EQ(r.ExitCode, 124);
  EXPECT_EQ(b->DownloadFiles(bg, {"started"})[0].Error, "file_not_found");
}

TEST_F(DockerEngineTest, CancelledCommandLeavesNoProcessInTheContainer) {
  auto b = make(300);
  ASSERT_EQ(b->Execute(bg, "mkfifo /tmp/ready").Output, "<no output>");
  // Cancelled once the command shows that it runs: it writes to a FIFO in the container
  // that a reader of its own, another exec, waits on.
  auto [ctx, cancel] = core::WithCancel(bg);
  std::thread canceller([&, c = cancel] {
    ProcessRequest read;
    read.Argv = {"docker", "-H", host_, "exec", b->ContainerName(), "cat", "/tmp/ready"};
    read.Deadline = core::Clock::now() + 120s;
    RunProcess(bg, read);
    c();
  });
  // A child of a child, and the command itself.
  auto r = b->Execute(ctx, "sh -c 'sleep 6001; true' & echo ready > /tmp/ready; exec sleep 6002");
  canceller.join();
  EXPECT_EQ(r.ExitCode, -1);

  // No process of the command is left, nor its state file. A killed process may take a
  // moment to end, so the listing of command lines is taken until none of them is left
  // (the pattern does not match the script's own text).
  auto left = b->Execute(bg, R"(left() { for f in /proc/[0-9]*/cmdline; do tr '\0' ' ' <"$f"; echo; done 2>/dev/null | grep 'sleep 6[0]0'; }
i=0; while found=$(left) && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
if [ -n "$found" ]; then echo "$found"; else echo none left; fi)");
  EXPECT_EQ(left.Output, "none left\n");
  ProcessRequest ls;
  ls.Argv = {"docker", "-H", host_, "exec", b->ContainerName(), "ls", "-A", "/tmp/.varnd-exec"};
  auto state = RunProcess(bg, ls);
  EXPECT_TRUE(state.Success()) << state.Stderr;
  EXPECT_EQ(state.Stdout, "");
}

}  // namespace
}  // namespace backend
