#pragma once
// Starts the whole server in-process on a free loopback port, and makes scratch
// directories for agents files and static front ends.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app.h"
#include "command_line.h"
#include "http/server.h"
#include "support/running_server.h"

namespace servertest {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("varnd-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string Write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Local mode, no agents file, no static directory, unless the test says otherwise.
inline config::AppConfig TestConfig() {
  config::AppConfig c;
  c.Host = "127.0.0.1";
  c.Port = 0;
  c.DefaultModel = "ollama:llama3.1:8b";
  c.ConfigPath = "/nonexistent/agents.yaml";
  return c;
}

inline server::AppOptions NoStatic() {
  server::AppOptions o;
  o.StaticDir = "";
  return o;
}

inline server::AppOptions StaticAt(std::string dir) {
  server::AppOptions o;
  o.StaticDir = std::move(dir);
  return o;
}

class RunningServer : public ServerRunner {
 public:
  RunningServer(config::AppConfig cfg, server::AppOptions appOptions = NoStatic(),
                std::function<void(http::ServerOptions&)> tune = nullptr) {
    app_ = server::NewApp(std::move(cfg), std::move(appOptions));
    auto opts = app_->HTTPOptions();
    if (tune) tune(opts);
    start(app_->Root, opts);
  }
  ~RunningServer() { Stop(); }

  server::App& App() { return *app_; }

 private:
  std::unique_ptr<server::App> app_;
};

}  // namespace servertest
