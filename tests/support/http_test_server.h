#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for tests: it records every request and lets
// the test's handler answer with whole responses or stream raw bytes in pieces, pause
// between writes, or cut the connection. One thread per connection; keep-alive and
// chunked request bodies are understood. The destructor shuts everything down.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http_client.h"

namespace testsupport {

using core::http::Header;

struct RecordedRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // without the query
  std::vector<Header> Headers;
  std::string Body;
  size_t Connection = 0;  // 1-based number of the connection it came on

  // The first header of that name (letter case ignored).
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// How a streamed body is delimited.
enum class Framing {
  Chunked,  // "Transfer-Encoding: chunked"; the connection stays usable after End
  Close,    // no length: the body ends when the server closes the connection
};

// The handler's side of one exchange.
class Reply {
 public:
  // A whole response with Content-Length.
  void Send(int status, std::vector<Header> headers, std::string_view body);
  void Send(int status, std::string_view body, std::string_view contentType = "text/plain");

  // Streaming: status and headers first, then Write pieces, then End (or Cut).
  // contentLength, when given, is announced instead of the framing (Write sends the
  // bytes as they are; End after fewer bytes behaves like Cut).
  void Start(int status, std::vector<Header> headers, Framing framing = Framing::Chunked,
             std::optional<size_t> contentLength = std::nullopt);
  // Sends body bytes. piece > 0 splits them into TCP writes of at most that many bytes
  // (1: one byte per write; chunk framing, when used, is split alike). False once the
  // peer is gone.
  bool Write(std::string_view bytes, size_t piece = 0);
  void End();
  // Drops the connection at once, whatever was sent.
  void Cut();
  // Raw bytes straight onto the socket (status line and all, for malformed answers).
  bool WriteRaw(std::string_view bytes, size_t piece = 0);

  // Blocks until the client closes its side or the server shuts down; true for the
  // former. A handler that never answers waits here to see the client give up.
  bool WaitPeerClosed();

  // Ends when the server shuts down: handlers that wait on test conditions should wait
  // with it so the destructor never hangs.
  const core::Context& Context() const { return ctx_; }

 private:
  friend class HTTPTestServer;
  Reply(int fd, core::Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  bool sendAll(std::string_view bytes, size_t piece);
  int fd_;
  core::Context ctx_;
  bool started_ = false;
  bool done_ = false;
  bool keepAlive_ = true;
  Framing framing_ = Framing::Chunked;
  std::optional<size_t> length_;
  size_t written_ = 0;
};

class HTTPTestServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Reply&)>;

  // With no handler every request gets "200 OK" and an empty body.
  explicit HTTPTestServer(Handler handler = nullptr);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  void SetHandler(Handler handler);

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;

  std::vector<RecordedRequest> Requests() const;
  // Blocks until at least n requests have arrived (or a generous safety limit passes,
  // so a broken test fails instead of hanging); returns the n-th (1-based).
  RecordedRequest WaitRequest(size_t n = 1) const;
  size_t Connections() const;
  // Connections whose handler thread is still running.
  size_t OpenConnections() const;

  // Stops accepting, drops every connection, wakes waiting handlers, joins threads.
  void Close();

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> finished{false};
    int fd = -1;
  };
  void acceptLoop();
  void serve(Conn* conn, size_t number);
  void reapFinished();

  int listenFd_ = -1;
  int port_ = 0;
  std::pair<core::Context, core::CancelFunc> life_;  // ends at Close
  const core::Context& ctx_ = life_.first;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::list<std::unique_ptr<Conn>> conns_;
  size_t connCount_ = 0;
  bool closed_ = false;
};

}  // namespace testsupport
