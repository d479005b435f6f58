#pragma once
// The HTTP/1.1 server: an Asio acceptor, one task per connection (an elastic pool, so
// minutes-long agent runs and hours-long event streams never hold back other clients),
// Beast's parser for requests, and writes straight to the socket from the handler's
// task. Each request is read whole before its handler runs and gets its own Context,
// which ends when the client hangs up (watched while the handler runs), when the
// handler returns, or when the server is cut off.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/context.h"
#include "core/error.h"
#include "http/hangup_watcher.h"
#include "http/message.h"

namespace http {

struct ServerOptions {
  // The whole request, headers and body, must arrive within this time (for a kept-alive
  // connection counted from the first byte of the request).
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // A response write that makes no progress for this long (the client stays connected
  // but stops reading) fails: the connection is closed and the request's Context ends.
  std::chrono::milliseconds WriteStallTimeout{std::chrono::seconds(60)};
  // Larger request bodies get 413.
  uint64_t MaxBodyBytes = 32ull << 20;
  // Larger request heads get 431.
  uint32_t MaxHeaderBytes = 1u << 20;
  // Added to the replies the server makes itself (requests it could not read).
  Headers ReplyHeaders;
};

class HTTPServer {
 public:
  HTTPServer(Handler root, ServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens the listening socket on host:port (port 0: any free port).
  core::Result<> Listen(const std::string& host, int port);
  // The port actually listened on.
  int Port() const { return port_; }

  // Accepts connections until Shutdown or Close; returns once the listener is closed.
  void Serve();

  // Graceful stop: closes the listener at once and idle connections with it, lets
  // requests in progress finish until grace has passed, then cuts the rest (their
  // Contexts end and their sockets are shut). True when everything finished in time.
  bool Shutdown(std::chrono::milliseconds grace);

  // Shutdown without grace, then waits until every connection task has ended.
  void Close();

  // Connections currently open.
  size_t OpenConnections() const;
  // Waits until at most n connections are open, or limit passes; true for the former.
  bool WaitOpenConnections(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  void startAccept();
  void serveConn(std::shared_ptr<Conn> conn);
  void refuseBusy(const std::shared_ptr<Conn>& conn);
  void closeListener();
  void cutAll();

  Handler root_;
  ServerOptions opts_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  HangupWatcher watcher_;
  core::Context baseCtx_;
  core::CancelFunc cancelBase_;

  mutable std::mutex mu_;
  mutable std::condition_variable allDone_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool shuttingDown_ = false;
  bool serving_ = false;
  std::atomic<bool> listenerClosed_{false};
};

}  // namespace http
