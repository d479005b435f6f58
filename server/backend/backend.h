#pragma once
// The workspace contract shared by the local and the container backend: its operations,
// result records and the containment rule for paths.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace backend {

struct ExecuteResponse {
  std::string Output;
  int64_t ExitCode = 0;
  bool Truncated = false;
};

struct FileUpload {
  std::string Path;
  std::string Content;  // bytes
};

struct FileUploadResponse {
  std::string Path;
  std::string Error;
};

struct FileDownloadResponse {
  std::string Path;
  std::string Content;  // bytes; written as base64
  std::string Error;
};

core::OrderedJSON ToJSON(const ExecuteResponse& v);
core::OrderedJSON ToJSON(const FileUploadResponse& v);
core::OrderedJSON ToJSON(const FileDownloadResponse& v);

// Safe for calls from several concurrent tasks. Operations that run commands take a
// Context: cancelling it stops the command like its time limit does.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string ContainerError() = 0;
  // "idle", "launching", "launched" or "error"; "launched" for a backend without container.
  virtual std::string ContainerStatus() = 0;
  virtual std::vector<FileDownloadResponse> DownloadFiles(const core::Context& ctx,
                                                          const std::vector<std::string>& paths) = 0;
  virtual ExecuteResponse Execute(const core::Context& ctx, const std::string& command) = 0;
  virtual std::string ID() = 0;
  virtual core::Result<std::string> ResolvePath(const std::string& path) = 0;
  virtual std::vector<FileUploadResponse> UploadFiles(const core::Context& ctx, const std::vector<FileUpload>& files) = 0;
  virtual std::string Workdir() = 0;
  // Called when the backend store drops the backend: cancels a pending container launch and
  // removes the container, in that order (Docker). Nothing for a backend without one.
  virtual void Release() {}
};

using BackendPtr = std::shared_ptr<Backend>;

// Confines path to the workspace root: the cleaned path, or the error
// "path %q is outside workspace %q".
core::Result<std::string> resolvePath(const std::string& root, const std::string& path);

// The refusal of a path outside the workspace: "path %q is outside workspace %q", with the
// path as the caller gave it.
core::Error outsideWorkspace(const std::string& root, const std::string& path);

}  // namespace backend
