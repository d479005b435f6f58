#pragma once
// Helpers of the backend tests: temporary directories, PATH changes, the docker stand-in.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/context.h"

namespace backend_test {

namespace fs = std::filesystem;

// A fresh directory below the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "varnd-backend-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The lines of text, each without its "\n".
inline std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// Sets an environment variable for the lifetime of the guard. Only used while no other
// thread of the test starts processes.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old, had_ = true;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Waits until the process pid has ended (a zombie counts as ended); it need not be a
// child of this one. False if it is still running after a generous bound.
inline bool processEnds(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 30000);
  ::close(fd);
  return n == 1;
}

// The numbers in the text, one a line (process ids a command wrote).
inline std::vector<pid_t> pidsIn(std::string_view text) {
  std::vector<pid_t> pids;
  for (const auto& line : linesOf(text))
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// A thread that calls cancel once a line arrives on the FIFO at path: a command shows
// that it runs by writing one (the write blocks until this side reads). Join it after
// the command has ended.
inline std::thread cancelOnSignal(std::string fifo, core::CancelFunc cancel) {
  return std::thread([fifo = std::move(fifo), cancel = std::move(cancel)] {
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    cancel();
  });
}

// The command of the cancel tests: it leaves a background job and itself (the shell,
// replaced by a sleep) running, with both ids in ./pids, after saying so on fifo. execute
// runs it under a context that is cancelled once it has; both processes must end.
template <class Execute>
auto executeCancelledOnceRunning(const std::string& fifo, Execute execute) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller = cancelOnSignal(fifo, cancel);
  auto r = execute(ctx, "sleep 1000 & echo $! > pids; echo $$ >> pids; echo ready > " + fifo + "; exec sleep 1001");
  canceller.join();
  return r;
}

inline std::string testsDir() {
  if (const char* d = ::getenv("VARND_TESTS_DIR"); d && *d) return d;
  return fs::path(__FILE__).parent_path().parent_path().string();
}

// The docker stand-in first on PATH, with its own state directory.
class FakeDocker {
 public:
  FakeDocker()
      : bin_(),
        state_(),
        path_("PATH", bin_.path() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")),
        stateEnv_("FAKE_DOCKER_STATE", state_.path()) {
    fs::create_symlink(testsDir() + "/support/fake-docker", bin_ / "docker");
  }
  const std::string& state() const { return state_.path(); }

  // The argument lists of every invocation so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(state_ / "calls", ec)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    for (auto& f : files) {
      std::string raw = readFile(f);
      std::vector<std::string> args;
      for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(raw.substr(start, end - start));
      out.push_back(std::move(args));
    }
    return out;
  }
  // Invocations whose first argument after any -H option is cmd.
  std::vector<std::vector<std::string>> calls(const std::string& cmd) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
      size_t i = c.size() >= 2 && c[0] == "-H" ? 2 : 0;
      if (c.size() > i && c[i] == cmd) out.push_back(c);
    }
    return out;
  }
  void clearCalls() const { fs::remove_all(state_ / "calls"); }

  // A container record as `run` leaves it.
  void addContainer(const std::string& name, const std::string& workdir, bool running = true) const {
    fs::create_directories(state_ / ("containers/" + name));
    writeFile(state_ / ("containers/" + name + "/workdir"), workdir);
    writeFile(state_ / ("containers/" + name + "/image"), "python:3.11-slim");
    if (!running) writeFile(state_ / ("containers/" + name + "/stopped"), "");
    fs::create_directories(workdir);
  }
  bool hasContainer(const std::string& name) const { return fs::exists(state_ / ("containers/" + name)); }
  void failRuns(const std::string& message) const { writeFile(state_ / "run-fail", message); }
  void succeedRuns() const { fs::remove(state_ / "run-fail"); }
  void setInspectOutput(const std::string& out) const { writeFile(state_ / "inspect-output", out); }
  // Every `rm` from now on waits until letRemovalsGo.
  void holdRemovals() const { ::mkfifo((state_ / "rm-hold").c_str(), 0600); }
  // Lets a held `rm` go on (if one waits) and holds no more.
  void letRemovalsGo() const {
    std::string hold = state_ / "rm-hold";
    int fd = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK);
    ::unlink(hold.c_str());
    if (fd >= 0) ::close(fd);
  }

 private:
  TempDir bin_;
  TempDir state_;
  EnvGuard path_;
  EnvGuard stateEnv_;
};

// The next value of a channel, or nothing when none comes within the limit. A plain
// thread ends the wait, so the bound does not depend on the context timers.
template <class T>
std::optional<T> receiveWithin(core::Channel<T>& ch, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool received = false;
  std::thread watchdog([&, c = cancel] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return received; })) c();
  });
  auto v = ch.Receive(ctx);
  {
    std::lock_guard lock(mu);
    received = true;
  }
  cv.notify_one();
  watchdog.join();
  cancel();
  return v;
}

// Holds the stand-in's `run` until the test lets it go, and tells when it has begun.
class RunGate {
 public:
  explicit RunGate(const FakeDocker& d) : started_(d.state() + "/run-started"), gate_(d.state() + "/run-gate") {
    ::mkfifo(started_.c_str(), 0600);
    ::mkfifo(gate_.c_str(), 0600);
  }
  ~RunGate() {
    // A run still held is let go as a failure rather than left hanging.
    if (!opened_) {
      int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, "fail\n", 5);
        ::close(fd);
      }
    }
    ::unlink(started_.c_str());
    ::unlink(gate_.c_str());
  }
  // The container name of the run that has begun; empty if none begins within a minute.
  std::string waitStarted() {
    int fd = ::open(started_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "";
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.find('\n') == std::string::npos && ::poll(&p, 1, 60000) == 1) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN) break;
    }
    ::close(fd);
    return got.substr(0, got.find('\n'));
  }
  // Lets a run that is still held go on with the verdict; false when none is held (it was
  // killed, or never began).
  bool letGoIfHeld(const std::string& verdict) {
    int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    std::string line = verdict + "\n";
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
    opened_ = true;
    return true;
  }
  // Lets the held run go on; "fail" makes it fail.
  void open(const std::string& verdict) {
    int fd = ::open(gate_.c_str(), O_WRONLY);
    if (fd >= 0) {
      std::string line = verdict + "\n";
      [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
    opened_ = true;
  }

 private:
  std::string started_;
  std::string gate_;
  bool opened_ = false;
};

}  // namespace backend_test
