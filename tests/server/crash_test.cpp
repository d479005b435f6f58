// The real server process on an SQLite file, killed with SIGKILL between runs and in
// the middle of one, then started again on the same file: every acknowledged turn and
// its trace are there, and nothing of the run that was cut off.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fixture.h"
#include "storage/scratch_postgres.h"
#include "support/model_standins.h"
#include "support/test_client.h"

extern char** environ;

namespace servertest {
namespace {

using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::ServiceReply;
using testsupport::StreamReply;

// A port nobody listens on now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool healthy(int port) {
  try {
    auto r = Do(port, "GET", "/health");
    return r && r->Status == 200;
  } catch (const std::exception&) {
    return false;  // not listening yet
  }
}

// The varnd binary with the given extra environment, its log in a file.
class VarndProcess {
 public:
  VarndProcess(const std::vector<std::string>& env, const std::string& config, const std::string& log) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(env, config, log);
  }
  ~VarndProcess() { Kill(); }
  int Port() const { return port_; }
  bool Running() const { return pid_ > 0; }
  // The exit status of a process that stopped by itself at start-up; -1 otherwise.
  int ExitCode() const { return exitCode_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void start(const std::vector<std::string>& extra, const std::string& config, const std::string& log) {
    port_ = freePort();
    // Ours first: the first of two entries with one name is the one a process sees.
    std::vector<std::string> env = {"HOST=127.0.0.1", "PORT=" + std::to_string(port_)};
    env.insert(env.end(), extra.begin(), extra.end());
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = VARND_BINARY, flag = "-config", cfg = config;
    char* argv[] = {bin.data(), flag.data(), cfg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    // Ready once /health answers; a process that exits instead lost the port to someone.
    for (int i = 0; i < 3000; ++i) {
      if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      if (healthy(port_)) {
        pid_ = pid;
        return;
      }
      ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int exitCode_ = -1;
};

std::string invokeBody(const std::string& thread, const std::string& text) {
  return R"({"thread_id":")" + thread + R"(","messages":[{"role":"user","content":")" + text + R"("}]})";
}

// Runs the server on databaseURL through a kill between runs and one during a run.
void killedServerKeepsEveryFinishedTurn(const std::string& databaseURL) {
  TempDir dir;
  testsupport::ModelStandIn model;
  model.Enqueue(StreamReply(testsupport::OpenAITextStream({"one"})));
  // The second run's answer starts and never ends: the server dies while it streams.
  ServiceReply hang;
  hang.custom = [](const RecordedRequest&, Reply& reply) {
    reply.Start(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(testsupport::OpenAIDelta({{"role", "assistant"}, {"content", "half an ans"}}));
    reply.WaitPeerClosed();
  };
  model.Enqueue(hang);
  model.Enqueue(StreamReply(testsupport::OpenAITextStream({"three"})));

  const std::string config = dir.Write("agents.yaml", "agents:\n  chat:\n    model: openai:gpt-test\n");
  const std::vector<std::string> env = {"DATABASE_URL=" + databaseURL,
                                        "OPENAI_BASE_URL=" + model.OpenAIBaseURL(), "OPENAI_API_KEY=k"};
  const std::string log = (dir.Path() / "varnd.log").string();

  {  // Killed between runs, right after one was acknowledged.
    VarndProcess first(env, config, log);
    ASSERT_TRUE(first.Running());
    auto r = Do(first.Port(), "POST", "/agents/chat/invoke", invokeBody("t", "hello"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    first.Kill();
  }
  {  // Killed while the model is answering the next run.
    VarndProcess second(env, config, log);
    ASSERT_TRUE(second.Running());
    auto cut = std::async(std::launch::async, [&]() -> std::optional<Response> {
      try {
        return Do(second.Port(), "POST", "/agents/chat/invoke", invokeBody("t", "second"));
      } catch (const std::exception&) {
        return std::nullopt;  // the connection was reset
      }
    });
    model.Server().WaitRequest(2);
    second.Kill();
    EXPECT_FALSE(cut.get()) << "the cut run was never answered";
  }
  VarndProcess third(env, config, log);
  ASSERT_TRUE(third.Running());
  auto r = Do(third.Port(), "POST", "/agents/chat/invoke", invokeBody("t", "third"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;

  auto sent = core::JSON::parse(model.Requests().at(2).Body)["messages"];
  std::vector<std::string> contents;
  for (const auto& m : sent) contents.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
  EXPECT_EQ(contents, (std::vector<std::string>{"user:hello", "assistant:one", "user:third"}));

  // The traces of the finished runs were kept too; the cut run left none.
  auto traces = Do(third.Port(), "GET", "/agents/traces");
  ASSERT_TRUE(traces);
  auto list = core::JSON::parse(traces->Body);
  ASSERT_EQ(list.size(), 2u) << traces->Body;
  EXPECT_EQ(list[0]["trace_id"], core::JSON::parse(r->Body)["trace_id"]);
  EXPECT_EQ(list[1]["output"], (core::JSON{{"message_count", 2}}));
}

TEST(CrashSafety, AKilledServerKeepsEveryFinishedTurnAndNothingOfTheCutOne) {
  TempDir state;
  killedServerKeepsEveryFinishedTurn("sqlite:" + (state.Path() / "state" / "varnd.db").string());
}

TEST(CrashSafety, OnPostgresToo) {
  VARND_NEED_POSTGRES();
  testsupport::ScratchPostgres db;
  killedServerKeepsEveryFinishedTurn(db.URL());
}

TEST(CrashSafety, AnUnusableDatabaseStopsStartUp) {
  TempDir dir;
  const std::string config = dir.Write("agents.yaml", "agents: {}\n");
  const std::string corrupt = dir.Write("corrupt.db", std::string(8192, 'x'));
  struct Case {
    std::string url, says;
  } cases[] = {
      {"mysql://root:hunter2@db/x", "Storage error: DATABASE_URL: \"mysql://***@db/x\" is not a database"},
      {"sqlite:" + corrupt, corrupt + ": sqlite: file is not a database"},
      {"postgresql://varnd:hunter2@127.0.0.1:1/x", "Storage error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string log = (dir.Path() / "varnd.log").string();
    std::filesystem::remove(log);
    VarndProcess refused({"DATABASE_URL=" + c.url}, config, log);
    EXPECT_FALSE(refused.Running());
    EXPECT_EQ(refused.ExitCode(), 1);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace servertest
