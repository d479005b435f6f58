#include "backend/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/fd.h"
#include "backend/os_error.h"

extern char** environ;

namespace backend {
namespace {

using namespace std::chrono_literals;

// How long output is still read after the program ended while something else (a
// background job it started) holds the pipes open; and after a kill, before giving up on
// processes that left the group.
constexpr auto kDrainAfterExit = 500ms;
constexpr auto kDrainAfterKill = 1s;
constexpr size_t kReadChunk = 256 * 1024;
constexpr int kPipeSize = 1 << 20;

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    default: {
      const char* s = strsignal(sig);
      std::string t = s ? s : fmt::format("signal {}", sig);
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return true;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

constexpr std::string_view kSpace = " \t\n\r\v\f";

// One captured stream: what its limit lets it keep of the bytes read so far.
struct Capture {
  std::string& kept;
  bool& cut;
  CaptureLimit limit;
  bool begun = false;  // a byte other than white space has come

  void take(std::string_view piece) {
    if (limit.CollapseLeadingSpace && !begun) {
      size_t first = std::min(piece.find_first_not_of(kSpace), piece.size());
      if (first > 0 && kept.empty()) keep(piece.substr(0, 1));
      piece.remove_prefix(first);
      begun = !piece.empty();
    }
    keep(piece);
  }

  void keep(std::string_view piece) {
    size_t n = std::min(piece.size(), limit.MaxBytes - kept.size());
    kept.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (!cut && piece.find_first_not_of(kSpace) != std::string_view::npos) cut = true;
  }
};

// Reads what is available now into the capture, through buf (kReadChunk bytes); false once
// the stream has ended (or failed).
bool drainAvailable(int fd, Capture& into, char* buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kReadChunk);
    if (n > 0) {
      into.take(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// SIGPIPE blocked on this thread while standard input is written, so a child that stops
// reading gives EPIPE instead of ending the server.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    active_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~BlockSigpipe() {
    if (!active_) return;
    if (sawEpipe_ && !sigismember(&old_, SIGPIPE)) {
      // Take the SIGPIPE that the failed write left pending on this thread.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void sawEpipe() { sawEpipe_ = true; }

 private:
  sigset_t old_;
  bool active_ = false;
  bool sawEpipe_ = false;
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The program's file found on PATH, as the shell would find it, remembered per PATH value
// so that each start does not try every PATH entry in turn. Nothing when PATH has
// relative entries (they depend on the child's directory) or the program is not found:
// the C library's own search then decides.
std::optional<std::string> lookPath(const std::string& prog) {
  const char* pathEnv = ::getenv("PATH");
  if (!pathEnv || !*pathEnv) return std::nullopt;
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::string> found;
  auto key = std::make_pair(std::string(pathEnv), prog);
  {
    std::lock_guard lock(mu);
    auto it = found.find(key);
    if (it != found.end()) {
      if (::access(it->second.c_str(), X_OK) == 0) return it->second;
      found.erase(it);
    }
  }
  std::string_view rest(key.first);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty() || dir.front() != '/') return std::nullopt;
    std::string candidate = std::string(dir) + "/" + prog;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      std::lock_guard lock(mu);
      if (found.size() > 256) found.clear();
      found.emplace(std::move(key), candidate);
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The texts as the NULL-terminated array of C strings that exec takes; valid while they live.
std::vector<char*> nullTerminated(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::optional<core::Error> ProcessResult::Failure() const {
  if (Err) return Err;
  if (Exited && ExitStatus == 0) return std::nullopt;
  if (Exited) return core::Error(fmt::format("exit status {}", ExitStatus));
  if (Signaled) return core::Error("signal: " + signalName(Signal));
  return core::Error("process did not finish");
}

ProcessResult RunProcess(const core::Context& ctx, const ProcessRequest& proc) {
  ProcessResult r;
  if (proc.Argv.empty()) {
    r.Err = core::Error("exec: no command");
    return r;
  }
  // Nothing is started once the caller has given up or the time is already over.
  if (auto err = ctx.Err()) {
    r.Err = *err;
    return r;
  }
  if (proc.Deadline && core::Clock::now() >= *proc.Deadline) {
    r.Err = core::DeadlineExceeded();
    return r;
  }
  const std::string& prog = proc.Argv[0];
  if (!proc.Dir.empty()) {
    struct stat st;
    if (::stat(proc.Dir.c_str(), &st) != 0) {
      r.Err = core::Error(fmt::format("chdir {}: {}", proc.Dir, errnoText(errno)));
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      r.Err = core::Error(fmt::format("chdir {}: {}", proc.Dir, errnoText(ENOTDIR)));
      return r;
    }
  }

  Fd inR, inW, outR, outW, errR, errW;
  const bool withStdin = !proc.Stdin.empty();
  if ((withStdin && !makePipe(inR, inW)) || !makePipe(outR, outW) || (!proc.MergeOutput && !makePipe(errR, errW))) {
    r.Err = core::Error(fmt::format("pipe: {}", errnoText(errno)));
    return r;
  }
  ::fcntl(outR.get(), F_SETPIPE_SZ, kPipeSize);
  if (errR) ::fcntl(errR.get(), F_SETPIPE_SZ, kPipeSize);

  SpawnAttrs sa;
  if (withStdin) posix_spawn_file_actions_adddup2(&sa.actions_, inR.get(), 0);
  else posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions_, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions_, proc.MergeOutput ? outW.get() : errW.get(), 2);
  if (!proc.Dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions_, proc.Dir.c_str());

  // Its own process group, so that a kill reaches everything it started; default signal
  // handling and an empty mask, whatever this server ignores or blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr_, 0);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  posix_spawnattr_setsigdefault(&sa.attr_, &defaults);

  std::vector<char*> argv = nullTerminated(proc.Argv);
  std::vector<char*> envp = proc.Env ? nullTerminated(*proc.Env) : std::vector<char*>();
  char* const* env = proc.Env ? envp.data() : environ;

  // The program is looked up on the server's PATH, whatever the child's environment says.
  pid_t pid = 0;
  int rc;
  std::optional<std::string> file;
  if (prog.find('/') == std::string::npos) file = lookPath(prog);
  if (file) rc = posix_spawn(&pid, file->c_str(), &sa.actions_, &sa.attr_, argv.data(), env);
  else rc = posix_spawnp(&pid, prog.c_str(), &sa.actions_, &sa.attr_, argv.data(), env);
  if (rc != 0) {
    if (rc == ENOENT && prog.find('/') == std::string::npos)
      r.Err = core::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", prog));
    else
      r.Err = core::Error(fmt::format("fork/exec {}: {}", prog, errnoText(rc)));
    return r;
  }
  inR.reset();
  outW.reset();
  errW.reset();

  // From here on the child is reaped only at the end, so its process group id cannot be
  // reused while a kill may still be sent to it.
  Fd pidfd(pidfdOpen(pid));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  core::DoneCallback onDone;
  if (wake) {
    int fd = wake.get();
    onDone = ctx.OnDone([fd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }

  Capture outCap{r.Stdout, r.StdoutCut, proc.StdoutLimit};
  Capture errCap{r.Stderr, r.StderrCut, proc.StderrLimit};
  std::unique_ptr<char[]> readBuf(new char[kReadChunk]);

  BlockSigpipe sigpipeGuard;
  if (inW) setNonBlocking(inW.get());
  setNonBlocking(outR.get());
  if (errR) setNonBlocking(errR.get());

  size_t inOff = 0;
  bool exited = false;
  bool killed = false;
  std::optional<core::Clock::time_point> drainUntil;
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    killed = true;
    auto until = core::Clock::now() + kDrainAfterKill;
    if (!drainUntil || until < *drainUntil) drainUntil = until;
  };
  auto childEnded = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
  };

  for (;;) {
    auto now = core::Clock::now();
    if (!killed) {
      if (ctx.Done()) {
        r.ContextKilled = true;
        killGroup();
      } else if (proc.Deadline && now >= *proc.Deadline) {
        r.DeadlineKilled = true;
        killGroup();
      }
    }
    if (exited && (outR || errR) && !drainUntil) drainUntil = now + kDrainAfterExit;
    if (drainUntil && now >= *drainUntil && (outR || errR)) {
      // Keep what is in the pipes already; stop waiting for processes that hold them open.
      if (outR) drainAvailable(outR.get(), outCap, readBuf.get());
      if (errR) drainAvailable(errR.get(), errCap, readBuf.get());
      outR.reset();
      errR.reset();
      inW.reset();
    }
    if (exited && !outR && !errR) break;

    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1, iWake = -1;
    if (outR) fds[iOut = n++] = {outR.get(), POLLIN, 0};
    if (errR) fds[iErr = n++] = {errR.get(), POLLIN, 0};
    if (inW) fds[iIn = n++] = {inW.get(), POLLOUT, 0};
    if (!exited && pidfd) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};
    if (wake && !killed) fds[iWake = n++] = {wake.get(), POLLIN, 0};

    std::optional<core::Clock::time_point> wakeAt;
    if (!killed && proc.Deadline) wakeAt = proc.Deadline;
    if (drainUntil && (outR || errR) && (!wakeAt || *drainUntil < *wakeAt)) wakeAt = drainUntil;
    int timeoutMs = -1;
    if (wakeAt) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeoutMs = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    // Without a pidfd the end of the child is noticed by looking now and then.
    if (!exited && !pidfd && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;

    int got = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (got < 0 && errno != EINTR) {
      r.Err = core::Error(fmt::format("poll: {}", errnoText(errno)));
      if (!killed) killGroup();
      break;
    }
    if (got > 0) {
      if (iOut >= 0 && fds[iOut].revents && !drainAvailable(outR.get(), outCap, readBuf.get())) outR.reset();
      if (iErr >= 0 && fds[iErr].revents && !drainAvailable(errR.get(), errCap, readBuf.get())) errR.reset();
      if (iIn >= 0 && fds[iIn].revents && inW) {
        if (fds[iIn].revents & (POLLERR | POLLHUP)) {
          inW.reset();
        } else {
          ssize_t w = ::write(inW.get(), proc.Stdin.data() + inOff, proc.Stdin.size() - inOff);
          if (w > 0) {
            inOff += static_cast<size_t>(w);
            if (inOff == proc.Stdin.size()) inW.reset();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            if (errno == EPIPE) sigpipeGuard.sawEpipe();
            inW.reset();
          }
        }
      }
      if (iWake >= 0 && fds[iWake].revents) {
        uint64_t v;
        [[maybe_unused]] auto rd = ::read(wake.get(), &v, sizeof v);
      }
    }
    if (!exited && (iPid < 0 || (got > 0 && fds[iPid].revents))) exited = childEnded();
  }
  inW.reset();
  outR.reset();
  errR.reset();
  onDone = core::DoneCallback();

  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (w != 0 && errno == EINTR);
  if (w != 0) {
    if (!r.Err) r.Err = core::Error(fmt::format("wait: {}", errnoText(errno)));
    return r;
  }
  if (r.Err) return r;
  if (info.si_code == CLD_EXITED) {
    r.Exited = true;
    r.ExitStatus = info.si_status;
  } else {
    r.Signaled = true;
    r.Signal = info.si_status;
  }
  return r;
}

}  // namespace backend
