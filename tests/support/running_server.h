#pragma once
// An HTTP server around one handler on a free loopback port, serving on its own thread
// until the test ends.

#include <memory>
#include <stdexcept>
#include <thread>

#include "http/server.h"

namespace servertest {

class ServerRunner {
 public:
  ServerRunner() = default;
  explicit ServerRunner(http::Handler root, http::ServerOptions opts = {}) { start(std::move(root), opts); }
  ~ServerRunner() { Stop(); }
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  void Stop() {
    if (!srv_) return;
    srv_->Close();
    if (thread_.joinable()) thread_.join();
  }

  int Port() const { return srv_->Port(); }
  http::HTTPServer& Server() { return *srv_; }

 protected:
  void start(http::Handler root, http::ServerOptions opts) {
    srv_ = std::make_unique<http::HTTPServer>(std::move(root), opts);
    auto r = srv_->Listen("127.0.0.1", 0);
    if (!r) throw std::runtime_error(r.error().Text());
    thread_ = std::thread([this] { srv_->Serve(); });
  }

 private:
  std::unique_ptr<http::HTTPServer> srv_;
  std::thread thread_;
};

// Server options with a few fields changed.
template <class F>
http::ServerOptions Options(F change) {
  http::ServerOptions o;
  change(o);
  return o;
}

}  // namespace servertest
