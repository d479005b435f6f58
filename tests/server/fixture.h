#pragma once
// Starts the whole server in-process on a free loopback port, and makes scratch
// directories for agents files and static front ends.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app.h"
#include "command_line.h"
#include "http/server.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace servertest {

using testsupport::TempDir;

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
