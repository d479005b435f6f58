#pragma once
// The workspace in a directory of the server's own machine: commands run as `sh -c`
// child processes of the server, files are read and written directly. Each user gets a
// directory below the base directory. Commands run as the server's own account, so they
// can reach whatever it can (other users' directories included); what keeps secrets out
// of them is their short environment (workspace_env.h), and what keeps the file
// operations inside the directory is that no path may lead out of it through a link.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"

namespace backend {

class LocalBackend : public Backend {
 public:
  // environment: the "NAME=value" entries that every command gets, and nothing else.
  LocalBackend(std::string workdir, int64_t timeoutSeconds, int64_t maxOutputBytes, std::string username,
               std::vector<std::string> environment);

  std::string ContainerError() override;
  std::string ContainerStatus() override;
  std::vector<FileDownloadResponse> DownloadFiles(const core::Context& ctx, const std::vector<std::string>& paths) override;
  ExecuteResponse Execute(const core::Context& ctx, const std::string& command) override;
  std::string ID() override;
  // The lexical rule of resolvePath, and also refused (with the same error) when the path
  // leads outside the workspace through a symbolic link.
  core::Result<std::string> ResolvePath(const std::string& path) override;
  std::vector<FileUploadResponse> UploadFiles(const core::Context& ctx, const std::vector<FileUpload>& files) override;
  std::string Workdir() override;

  int64_t TimeoutSeconds() const { return timeout_; }
  int64_t MaxOutputBytes() const { return maxOutputBytes_; }

 private:
  // A path as ResolvePath gives it, and where it really leads, relative to the workdir.
  struct ConfinedPath {
    std::string Resolved;
    std::string Relative;
  };
  core::Result<ConfinedPath> confine(const std::string& path) const;

  const std::string workdir_;
  const int64_t timeout_;
  const int64_t maxOutputBytes_;
  const std::string username_;
  const std::vector<std::string> environment_;
};

// A backend rooted at baseDir joined with the user name (created with mode 0755). A time
// limit of 0 means 120 seconds (fractions dropped); an output limit of 0 or less means
// 100000 bytes. When the directory cannot be created, the line
// "Warning: could not create workdir %s: %v" is logged and the user gets a private
// directory of their own below the temporary directory instead. Commands get the
// allow-listed part of the server's environment as it is now, plus the variables named
// in envPass (the SHELL_ENV_PASS setting).
std::shared_ptr<LocalBackend> NewLocalBackend(const std::string& baseDir, int64_t maxOutputBytes,
                                              const std::string& username, double timeoutSeconds,
                                              const std::vector<std::string>& envPass = {});

}  // namespace backend
