/*
 * Gives each test its own directory from mkdtemp and a local backend rooted there. Path, Write,
 * Read and Exists all resolve names against root, which is the backend's reported workdir rather
 * than base_. The destructor removes the whole directory tree.
 */
#pragma once
// A real local backend in a fresh temporary directory, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/local.h"

namespace hooks::testing {

class TempWorkspace {
 public:
  TempWorkspace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hooks-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so it needs the writable buffer from data().
    base_ = mkdtemp(tmpl.data());
    backend = backend::NewLocalBackend(base_, 0, "user", 30);
    root = backend->Workdir();
  }
  ~TempWorkspace() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(base_, ec);
  }

  std::string Path(const std::string& rel) const { return root + "/" + rel; }

  void Write(const std::string& rel, const std::string& content) const {
    // Creating parent directories lets tests write nested relative paths directly.
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }

  // If the file cannot be opened, no bytes are copied and the result is an empty string.
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }

  std::shared_ptr<backend::LocalBackend> backend;
  std::string root;

 private:
  std::string base_;
};

}  // namespace hooks::testing
