#pragma once
// A backend that hands every call to another one and keeps the commands it was asked to
// run, in order, so that tests can check the exact command texts a hook builds.

#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"

namespace hooks::testing {

class RecordingBackend : public backend::Backend {
 public:
  explicit RecordingBackend(backend::BackendPtr inner) : inner_(std::move(inner)) {}

  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

  backend::ExecuteResponse Execute(const core::Context& ctx, const std::string& command) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    return inner_->Execute(ctx, command);
  }
  std::string ContainerError() override { return inner_->ContainerError(); }
  std::string ContainerStatus() override { return inner_->ContainerStatus(); }
  std::vector<backend::FileDownloadResponse> DownloadFiles(const core::Context& ctx,
                                                           const std::vector<std::string>& paths) override {
    return inner_->DownloadFiles(ctx, paths);
  }
  std::string ID() override { return inner_->ID(); }
  core::Result<std::string> ResolvePath(const std::string& path) override { return inner_->ResolvePath(path); }
  std::vector<backend::FileUploadResponse> UploadFiles(const core::Context& ctx,
                                                       const std::vector<backend::FileUpload>& files) override {
    return inner_->UploadFiles(ctx, files);
  }
  std::string Workdir() override { return inner_->Workdir(); }

 private:
  backend::BackendPtr inner_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

}  // namespace hooks::testing
