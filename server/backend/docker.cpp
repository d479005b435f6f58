#include "backend/docker.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "backend/base64.h"
#include "backend/paths.h"
#include "backend/process.h"
#include "backend/result.h"
#include "backend/sandbox.h"
#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "metrics/metrics.h"

namespace backend {
namespace {

using namespace std::chrono_literals;

// Killing the docker client does not stop the command inside the container. So the
// command runs under the image's `timeout` with the same limit (an image without it runs
// the command plainly), and as a job in a session and process group of its own (`setsid`,
// where the image has it). The job writes its id to a state file named by a random token
// before anything else, so that stopCommand can kill the whole group. The command text is
// passed as an argument ($2), never pasted into the script; $1 is the limit in seconds;
// the script's first line, added per run, names the state file ("f=..."; the token is hex
// digits).
//
// A stop and a start can cross, so each side leaves a mark before looking at the other's:
// the job writes its id, then ends at once if the stop mark ("$f.stop") is there; the stop
// writes that mark, then reads the id. The wrapper's own messages (the shell's notice of a
// killed job) are dropped; the job keeps the real standard error. The exit status is the
// job's, as `timeout`'s used to be when it replaced the shell.
constexpr std::string_view kExecStateDir = "/tmp/.varnd-exec";
constexpr std::string_view kExecWrapper = R"(exec 3>&2 2>/dev/null
mkdir -p "${f%/*}"
if command -v timeout >/dev/null; then set -- timeout -s KILL "$1" sh -c "$2"; else set -- sh -c "$2"; fi
set -- sh -c '{ echo $$ >"$0"; } 2>/dev/null; [ -e "$0.stop" ] && exit 137; exec "$@"' "$f" "$@"
if command -v setsid >/dev/null; then set -- setsid "$@"; fi
"$@" 2>&3 3>&- &
wait "$!"
s=$?
rm -f "$f" "$f.stop"
exit "$s")";
// Kills the job the state file names and its whole group. The state file and the mark go
// once the job is killed. Without a state file the mark stays, for a job that has not
// written one yet to find; it stays for good when the command had already ended or its
// exec never began (an empty file).
constexpr std::string_view kStopScript = R"(mkdir -p "${f%/*}"
: >"$f.stop"
p=$(cat "$f" 2>/dev/null)
case $p in ''|*[!0-9]*) exit 0 ;; esac
kill -s KILL "$p" "-$p"
rm -f "$f" "$f.stop")";
// The time limit of the command that stops a cancelled one.
constexpr auto kStopLimit = 15s;
// The client gets this much longer than the command, so that normally the command ends
// inside the container first and the client reports it.
constexpr auto kClientGrace = 3s;
// Exit statuses of `timeout` when it ended the command (TERM, KILL).
constexpr int kTimeoutStatus = 124;
constexpr int kKilledStatus = 128 + 9;

constexpr std::string_view kReleased = "container backend was removed";
constexpr std::string_view kNoTask = "no thread to start the container on";

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A fresh name for one command's state file: 128 random bits in hex.
std::string execToken() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

// A script with its first line naming the state file of the command token names.
std::string withStateFile(std::string_view script, const std::string& token) {
  return fmt::format("f={}/{}\n{}", kExecStateDir, token, script);
}

// SANDBOX_HEALTH_RETRIES read as a decimal integer (leading white space skipped, anything
// after the number ignored); 1 when unset, empty or unreadable.
int64_t healthRetries() {
  const char* v = std::getenv("SANDBOX_HEALTH_RETRIES");
  if (!v || !*v) return 1;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return 1;
  int64_t n = 0;
  while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
    if (n < 1'000'000'000) n = n * 10 + (s.front() - '0');
    s.remove_prefix(1);
  }
  return neg ? -n : n;
}

}  // namespace

struct DockerBackend::Start {
  bool done = false;
  core::Result<> result;
};

DockerBackend::DockerBackend(std::string containerName, std::string workdir, int64_t timeoutSeconds,
                             int64_t maxOutputBytes, std::string dockerHost, std::string image, std::string username)
    : containerName_(std::move(containerName)),
      workdir_(std::move(workdir)),
      timeout_(timeoutSeconds),
      maxOutputBytes_(maxOutputBytes),
      dockerHost_(std::move(dockerHost)),
      image_(std::move(image)),
      username_(std::move(username)) {}

std::shared_ptr<DockerBackend> NewDockerBackend(const std::string& containerName, const std::string& workdir,
                                                double timeoutSeconds, int64_t maxOutputBytes,
                                                const std::string& dockerHost, const std::string& image,
                                                const std::string& username) {
  return std::make_shared<DockerBackend>(containerName.empty() ? "varn-skills-sandbox" : containerName,
                                         workdir.empty() ? "/workspace" : workdir, wholeSecondsLimit(timeoutSeconds),
                                         outputLimit(maxOutputBytes), dockerHost,
                                         image.empty() ? "python:3.11-slim" : image, username);
}

std::vector<std::string> DockerBackend::dockerCmd(std::vector<std::string> args) const {
  std::vector<std::string> argv{"docker"};
  if (!dockerHost_.empty()) {
    argv.push_back("-H");
    argv.push_back(dockerHost_);
  }
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

void DockerBackend::SetHealthCheckInterval(core::Clock::duration d) {
  std::lock_guard lock(mu_);
  healthInterval_ = d;
}

void DockerBackend::SetLaunchWaitLimit(core::Clock::duration d) {
  std::lock_guard lock(mu_);
  launchWaitLimit_ = d;
}

void DockerBackend::SetRemoveTimeLimit(core::Clock::duration d) {
  std::lock_guard lock(mu_);
  removeLimit_ = d;
}

void DockerBackend::SetWaitObserver(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  waitObserver_ = std::move(fn);
}

std::string DockerBackend::ContainerError() {
  std::lock_guard lock(mu_);
  return containerError_;
}

std::string DockerBackend::ContainerStatus() {
  std::lock_guard lock(mu_);
  return containerStatus_;
}

std::string DockerBackend::ID() { return containerName_; }
std::string DockerBackend::Workdir() { return workdir_; }
core::Result<std::string> DockerBackend::ResolvePath(const std::string& path) { return resolvePath(workdir_, path); }

void DockerBackend::setStatusLocked(std::string status) {
  containerStatus_ = std::move(status);
  changed_.notify_all();
}

bool DockerBackend::goCounted(std::function<void()> fn) {
  bool started = core::Go([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->taskEnded();
  });
  if (!started) taskEnded();
  return started;
}

void DockerBackend::taskEnded() {
  std::lock_guard lock(mu_);
  if (--tasks_ == 0) changed_.notify_all();
}

core::Result<> DockerBackend::EnsureContainer(const core::Context& ctx) {
  const int64_t checks = healthRetries();
  core::Clock::duration interval;
  {
    std::lock_guard lock(mu_);
    interval = healthInterval_;
  }
  auto running = [&](int64_t checks) -> core::Result<bool> {
    for (int64_t i = 1; i <= checks; ++i) {
      ProcessRequest proc;
      proc.Argv = dockerCmd({"inspect", "--format", "{{.State.Running}}", containerName_});
      proc.MergeOutput = true;
      ProcessResult r = RunProcess(ctx, proc);
      if (r.Success() && lower(r.Stdout).find("true") != std::string::npos) return true;
      if (i < checks && ctx.Wait(interval)) return core::Fail(*ctx.Err());
    }
    return false;
  };
  auto found = running(checks);
  if (!found) return core::Fail(found.error());
  if (*found) {
    core::Logf("Docker sandbox container {} is running", core::Quote(containerName_));
    return {};
  }
  const std::string label = dockerHost_.empty() ? "local daemon" : dockerHost_;
  core::Logf("Launching sandbox container {} on {}...", core::Quote(containerName_), label);

  ProcessRequest rm;
  rm.Argv = dockerCmd({"rm", "-f", containerName_});
  {
    std::lock_guard lock(mu_);
    rm.Deadline = core::Clock::now() + removeLimit_;
  }
  RunProcess(ctx, rm);

  ProcessRequest run;
  run.Argv = dockerCmd({"run", "-d", "--name", containerName_, "-w", workdir_, image_, "sleep", "infinity"});
  run.MergeOutput = true;
  ProcessResult r = RunProcess(ctx, run);
  if (auto failure = r.Failure()) {
    // Another server process sharing this daemon launched the user's container first:
    // it is adopted once it runs.
    if (r.Stdout.find("is already in use") != std::string::npos) {
      auto adopted = running(std::max<int64_t>(checks, 1));
      if (!adopted) return core::Fail(adopted.error());
      if (*adopted) {
        core::Logf("Sandbox container {} on {} was launched by another process; using it", core::Quote(containerName_), label);
        metrics::ContainerLaunch("adopted");
        return {};
      }
    }
    metrics::ContainerLaunch("error");
    return core::Fail(core::Errorf("failed to launch container: {}: {}", trimSpace(r.Stdout), *failure));
  }
  core::Logf("Sandbox container {} launched on {}", core::Quote(containerName_), label);
  metrics::ContainerLaunch("ok");
  return {};
}

void DockerBackend::finishStart(const std::shared_ptr<Start>& start, core::Result<> result) {
  std::lock_guard lock(mu_);
  start->result = std::move(result);
  start->done = true;
  if (start_ == start) start_.reset();
  // A start on first use makes the idle backend usable; a background launch sets its own
  // outcome.
  if (start->result && containerStatus_ == "idle") containerStatus_ = "launched";
  changed_.notify_all();
}

core::Result<> DockerBackend::ensureShared(const core::Context& ctx) {
  std::shared_ptr<Start> start;
  std::function<void(const std::string&)> observer;
  bool begin = false;
  {
    std::lock_guard lock(mu_);
    if (released_) return core::Fail(std::string(kReleased));
    if (start_) {
      start = start_;
      observer = waitObserver_;
    } else {
      start = start_ = std::make_shared<Start>();
      begin = true;
      ++tasks_;
    }
  }
  if (begin) {
    // The start runs in a task of its own, so a caller that gives up does not cut short
    // a start that others wait for; only the release of the backend ends it early.
    bool started = goCounted([this, start] { finishStart(start, EnsureContainer(life_.first)); });
    if (!started) finishStart(start, core::Fail(std::string(kNoTask)));
  }
  if (observer) observer("idle");
  core::DoneCallback wake;
  std::unique_lock lock(mu_);
  if (!start->done) {
    lock.unlock();
    wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      changed_.notify_all();
    });
    lock.lock();
    changed_.wait(lock, [&] { return start->done || ctx.Done(); });
  }
  if (!start->done) {
    lock.unlock();
    return core::Fail(*ctx.Err());
  }
  auto result = start->result;
  lock.unlock();
  return result;
}

core::Result<> DockerBackend::waitForContainer(const core::Context& ctx) {
  std::string status;
  core::Clock::duration waitLimit;
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mu_);
    status = containerStatus_;
    waitLimit = launchWaitLimit_;
    observer = waitObserver_;
  }
  if (status == "launched") return {};
  if (status == "idle") return ensureShared(ctx);
  if (status == "launching") {
    const auto until = core::Clock::now() + waitLimit;
    if (observer) observer(status);
    // Declared before the lock: released after it, so a running callback can take the lock.
    core::DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, until, [&] { return containerStatus_ != "launching" || ctx.Done(); });
    if (containerStatus_ == "launched") return {};
    if (containerStatus_ == "launching" && ctx.Done()) return core::Fail(*ctx.Err());
  }
  std::lock_guard lock(mu_);
  return core::Fail(fmt::format("container not available (status: {}). {}", status, containerError_));
}

void DockerBackend::LaunchContainerAsync(StatusNotifier notifier) {
  auto [launchCtx, cancel] = core::WithCancel(life_.first);
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    cancelLaunch_ = cancel;
    containerError_.clear();
    setStatusLocked("launching");
    ++tasks_;
  }
  if (notifier) notifier("container_status", username_);
  bool started = goCounted([this, launchCtx, cancel, notifier] {
    if (launchCtx.Done()) {
      {
        std::lock_guard lock(mu_);
        setStatusLocked("idle");
      }
      cancel();
      return;
    }
    // Waits for the start even when this launch is cancelled meanwhile; a release ends both.
    auto result = ensureShared(life_.first);
    {
      std::lock_guard lock(mu_);
      if (result) {
        setStatusLocked("launched");
      } else {
        containerError_ = result.error().Text();
        setStatusLocked("error");
      }
    }
    if (notifier) notifier("container_status", username_);
    cancel();
  });
  if (!started) {
    {
      std::lock_guard lock(mu_);
      containerError_ = kNoTask;
      setStatusLocked("error");
    }
    if (notifier) notifier("container_status", username_);
    cancel();
  }
}

void DockerBackend::CancelLaunch() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancelLaunch_);
    cancelLaunch_ = nullptr;
  }
  if (cancel) cancel();
}

void DockerBackend::StopContainer(const core::Context& ctx) {
  ProcessRequest rm;
  rm.Argv = dockerCmd({"rm", "-f", containerName_});
  {
    std::lock_guard lock(mu_);
    rm.Deadline = core::Clock::now() + removeLimit_;
  }
  RunProcess(ctx, rm);
  std::lock_guard lock(mu_);
  containerError_.clear();
  setStatusLocked("idle");
}

void DockerBackend::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;  // no start or launch begins from here on
  }
  life_.second();
  {
    // A docker client killed mid-command may still have reached the daemon: the removal
    // comes only after every command a start or launch ran has ended.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return tasks_ == 0; });
  }
  StopContainer();
}

ExecuteResponse DockerBackend::Execute(const core::Context& ctx, const std::string& command) {
  if (command.empty()) return emptyCommandResponse();
  if (auto ready = waitForContainer(ctx); !ready) return ExecuteResponse{"Error: " + ready.error().Text(), 1, false};

  const auto started = core::Clock::now();
  const auto limit = started + std::chrono::seconds(timeout_);
  ProcessRequest proc;
  const std::string token = execToken();
  proc.Argv = dockerCmd({"exec", "-w", workdir_, containerName_, "sh", "-c", withStateFile(kExecWrapper, token), "sh",
                         std::to_string(timeout_), command});
  // Nothing starts once the limit is over; otherwise the client gets a little longer than
  // the command inside, whose own `timeout` normally ends it first.
  proc.Deadline = timeout_ <= 0 ? limit : limit + kClientGrace;
  limitCapture(proc, maxOutputBytes_);
  ProcessResult run = RunProcess(ctx, proc);
  // The client was killed before it ended (which it does when the command has): the
  // command itself is stopped too.
  if ((run.ContextKilled || run.DeadlineKilled) && !run.Exited) stopCommand(token);
  CommandOutcome outcome = outcomeOf(std::move(run), limit);
  if (!outcome.RunError && !outcome.Signaled &&
      (outcome.ExitStatus == kTimeoutStatus || outcome.ExitStatus == kKilledStatus) && core::Clock::now() >= limit) {
    // Ended inside the container by the time limit: reported like a kill at the limit.
    outcome.Signaled = true;
  }
  return assembleResult(outcome, timeout_, maxOutputBytes_, "Error executing command in container: ");
}

void DockerBackend::stopCommand(const std::string& token) {
  // The caller's context has ended: this runs on one of its own, with a limit.
  ProcessRequest stop;
  stop.Argv = dockerCmd({"exec", containerName_, "sh", "-c", withStateFile(kStopScript, token)});
  stop.MergeOutput = true;
  stop.Deadline = core::Clock::now() + kStopLimit;
  ProcessResult r = RunProcess(core::Context::Background(), stop);
  if (auto failure = r.Failure())
    core::Logf("Could not stop a cancelled command in sandbox container {}: {}", core::Quote(containerName_),
               failure->Text());
}

std::vector<FileUploadResponse> DockerBackend::UploadFiles(const core::Context& ctx,
                                                           const std::vector<FileUpload>& files) {
  (void)waitForContainer(ctx);
  std::vector<FileUploadResponse> out(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    auto resolved = resolvePath(workdir_, f.Path);
    if (!resolved) {
      out[i] = {f.Path, resolved.error().Text()};
      continue;
    }
    ProcessRequest mkdir;
    mkdir.Argv = dockerCmd({"exec", containerName_, "mkdir", "-p", parentDir(*resolved)});
    RunProcess(ctx, mkdir);

    const std::string q = shellQuote(*resolved);
    ProcessRequest write;
    write.Argv = dockerCmd({"exec", "-i", containerName_, "sh", "-c", fmt::format("base64 -d > {} && chmod 666 {}", q, q)});
    write.Stdin = base64Encode(f.Content);
    ProcessResult r = RunProcess(ctx, write);
    if (r.Success()) out[i] = {*resolved, ""};
    else out[i] = {*resolved, "permission_denied"};
  }
  return out;
}

std::vector<FileDownloadResponse> DockerBackend::DownloadFiles(const core::Context& ctx,
                                                               const std::vector<std::string>& paths) {
  (void)waitForContainer(ctx);
  std::vector<FileDownloadResponse> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto resolved = resolvePath(workdir_, p);
    if (!resolved) {
      out.push_back({p, "", resolved.error().Text()});
      continue;
    }
    ProcessRequest read;
    read.Argv = dockerCmd({"exec", containerName_, "sh", "-c", "base64 " + shellQuote(*resolved)});
    ProcessResult r = RunProcess(ctx, read);
    if (!r.Success()) {
      out.push_back({*resolved, "", "file_not_found"});
      continue;
    }
    auto content = base64Decode(trimSpace(r.Stdout));
    if (!content) out.push_back({*resolved, "", "decode_error"});
    else out.push_back({*resolved, std::move(*content), ""});
  }
  return out;
}

}  // namespace backend
