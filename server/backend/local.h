#pragma once
// The workspace in a directory of the server's own machine: commands run as `sh -c`
// child processes of the server, files are read and written directly. Each user gets a
// directory below the base directory.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/backend.h"

namespace backend {

class LocalBackend : public Backend {
 public:
  LocalBackend(std::string workdir, int64_t timeoutSeconds, int64_t maxOutputBytes, std::string username);

  std::string ContainerError() override;
  std::string ContainerStatus() override;
  std::vector<FileDownloadResponse> DownloadFiles(const core::Context& ctx, const std::vector<std::string>& paths) override;
  ExecuteResponse Execute(const core::Context& ctx, const std::string& command) override;
  std::string ID() override;
  core::Result<std::string> ResolvePath(const std::string& path) override;
  std::vector<FileUploadResponse> UploadFiles(const core::Context& ctx, const std::vector<FileUpload>& files) override;
  std::string Workdir() override;

  int64_t TimeoutSeconds() const { return timeout_; }
  int64_t MaxOutputBytes() const { return maxOutputBytes_; }

 private:
  const std::string workdir_;
  const int64_t timeout_;
  const int64_t maxOutputBytes_;
  const std::string username_;
};

// A backend rooted at baseDir joined with the user name (created with mode 0755). A time
// limit of 0 means 120 seconds (fractions dropped); an output limit of 0 or less means
// 100000 bytes. When the directory cannot be created, the line
// "Warning: could not create workdir %s: %v" is logged and the user gets a private
// directory of their own below the temporary directory instead.
std::shared_ptr<LocalBackend> NewLocalBackend(const std::string& baseDir, int64_t maxOutputBytes,
                                              const std::string& username, double timeoutSeconds);

}  // namespace backend
