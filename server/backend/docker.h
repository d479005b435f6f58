#pragma once
// The workspace inside a long-lived Docker container (one per user by default), driven
// entirely through the `docker` command-line client found on PATH, with arguments passed
// as a list. The container runs `sleep infinity`; every command and file transfer is an
// `exec` into it, and a command whose caller gives up is stopped inside the container,
// not only its client. The backend tracks the container's launch state ("idle",
// "launching", "launched", "error"), can launch it in the background and report changes,
// and otherwise starts it on first use.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "core/context.h"

namespace backend {

// Told about launch state changes: an event name ("container_status") and the user name.
using StatusNotifier = std::function<void(const std::string& event, const std::string& username)>;

class DockerBackend : public Backend, public std::enable_shared_from_this<DockerBackend> {
 public:
  DockerBackend(std::string containerName, std::string workdir, int64_t timeoutSeconds, int64_t maxOutputBytes,
                std::string dockerHost, std::string image, std::string username);

  std::string ContainerError() override;
  std::string ContainerStatus() override;
  std::vector<FileDownloadResponse> DownloadFiles(const core::Context& ctx, const std::vector<std::string>& paths) override;
  ExecuteResponse Execute(const core::Context& ctx, const std::string& command) override;
  std::string ID() override;
  core::Result<std::string> ResolvePath(const std::string& path) override;
  std::vector<FileUploadResponse> UploadFiles(const core::Context& ctx, const std::vector<FileUpload>& files) override;
  std::string Workdir() override;

  // Makes sure the container runs: health checks (SANDBOX_HEALTH_RETRIES of them, 1 by
  // default), else removes any old container of that name and starts a fresh one.
  core::Result<> EnsureContainer(const core::Context& ctx = core::Context::Background());
  // Marks the state "launching", notifies, and launches in a background task that
  // notifies again with the outcome. notifier may be empty.
  void LaunchContainerAsync(StatusNotifier notifier);
  // Cancels the background launch most recently begun, if it has not started its work.
  void CancelLaunch();
  // Removes the container (outcome ignored; the command is given the removal time limit);
  // the state becomes "idle".
  void StopContainer(const core::Context& ctx = core::Context::Background());
  // Dropped from the backend store: ends every container start and launch under way
  // (their docker commands are killed), waits until they have ended, then removes the
  // container, so nothing they began can create it after the removal. Nothing starts a
  // container afterwards; commands fail.
  void Release() override;

  const std::string& ContainerName() const { return containerName_; }
  const std::string& DockerHost() const { return dockerHost_; }
  const std::string& Image() const { return image_; }
  int64_t TimeoutSeconds() const { return timeout_; }
  int64_t MaxOutputBytes() const { return maxOutputBytes_; }

  // The client invocation: "docker", then "-H" and the host when one is set, then args.
  std::vector<std::string> dockerCmd(std::vector<std::string> args) const;

  // Pauses for tests: between health checks (2 s), the longest wait for a launch in
  // progress (one minute) and the time limit of a removal (one minute).
  void SetHealthCheckInterval(core::Clock::duration d);
  void SetLaunchWaitLimit(core::Clock::duration d);
  void SetRemoveTimeLimit(core::Clock::duration d);
  // Called (for tests) when a caller begins to wait for another's work: with "idle" when it
  // joins a container start under way, with "launching" when it waits for a launch.
  void SetWaitObserver(std::function<void(const std::string& status)> fn);

 private:
  core::Result<> waitForContainer(const core::Context& ctx);
  // Runs EnsureContainer, or joins the one already under way, so that callers who find
  // the container missing at the same moment start it once.
  core::Result<> ensureShared(const core::Context& ctx);
  void setStatusLocked(std::string status);
  // Kills the command of an exec whose client was killed, inside the container: the
  // process group its wrapper recorded under token.
  void stopCommand(const std::string& token);
  struct Start;
  void finishStart(const std::shared_ptr<Start>& start, core::Result<> result);
  // Runs fn as a task that the caller has already counted in tasks_ (under mu_, in the
  // same step as the state the task belongs to); false when no task could start.
  bool goCounted(std::function<void()> fn);
  void taskEnded();

  const std::string containerName_;
  const std::string workdir_;
  const int64_t timeout_;
  const int64_t maxOutputBytes_;
  const std::string dockerHost_;
  const std::string image_;
  const std::string username_;

  std::mutex mu_;  // guards the fields below; never held while a docker command runs
  std::condition_variable changed_;
  std::string containerStatus_ = "idle";
  std::string containerError_;
  core::CancelFunc cancelLaunch_;
  std::shared_ptr<Start> start_;  // the EnsureContainer under way, if any
  int tasks_ = 0;                 // starts and launches running in the background
  bool released_ = false;
  core::Clock::duration healthInterval_ = std::chrono::seconds(2);
  core::Clock::duration launchWaitLimit_ = std::chrono::minutes(1);
  core::Clock::duration removeLimit_ = std::chrono::minutes(1);
  std::function<void(const std::string&)> waitObserver_;

  // Ends at Release; every start and launch runs under it.
  const std::pair<core::Context, core::CancelFunc> life_ = core::WithCancel(core::Context::Background());
};

// Defaults: name "varn-skills-sandbox", workdir "/workspace", time limit 120 s (whole
// seconds kept), output limit 100000 bytes, image "python:3.11-slim".
std::shared_ptr<DockerBackend> NewDockerBackend(const std::string& containerName, const std::string& workdir,
                                                double timeoutSeconds, int64_t maxOutputBytes,
                                                const std::string& dockerHost, const std::string& image,
                                                const std::string& username);

}  // namespace backend
