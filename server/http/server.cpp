#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <future>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "metrics/metrics.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// The server's own short replies are small: a stalled peer there just waits for the
// request's read limit.
constexpr std::chrono::milliseconds kNoStallLimit = std::chrono::hours(24 * 365);

// Output unread this long after the handler started streaming stays in memory.
constexpr size_t kBufferLimit = 64 * 1024;

// Blocking socket reads that give up at a deadline, for Beast's synchronous parser.
struct deadlineStream {
  int fd;
  core::Clock::time_point deadline;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    void* data = nullptr;
    size_t size = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) {
        data = b.data();
        size = b.size();
        break;
      }
    }
    if (size == 0) return 0;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Clock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, data, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Sends all of data, waiting while the socket buffer is full. Fails when the peer has
// gone, or when no byte could be sent for stallLimit: a client that stays connected but
// stops reading must not hold the writing task (and what it holds) forever.
bool sendAll(int fd, std::string_view data, std::chrono::milliseconds stallLimit = kNoStallLimit) {
  auto lastProgress = core::Clock::now();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto left = stallLimit - std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - lastProgress);
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    lastProgress = core::Clock::now();
  }
  return true;
}

std::string reasonPhrase(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(r);
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// A value can never end the header line early: CR and LF become blanks.
std::string cleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

std::string serializeHead(int status, const Headers& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  for (const auto& [k, v] : headers.All()) {
    if (!validHeaderName(k)) continue;
    head += k;
    head += ": ";
    head += cleanHeaderValue(v);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// A reply the server makes itself (a request it could not read); the connection closes.
void sendServerReply(int fd, int status, Headers headers, std::string_view contentType, std::string_view body) {
  headers.Set("Content-Type", std::string(contentType));
  headers.Set("Content-Length", std::to_string(body.size()));
  headers.Set("Date", httpDate());
  headers.Set("Connection", "close");
  std::string out = serializeHead(status, headers);
  out += body;
  sendAll(fd, out);
}

// Closes the write side, then reads and drops what the client still sends for a short
// while, so our reply is not destroyed by a reset while the client is still writing.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = core::Clock::now() + std::chrono::seconds(1);
  char sink[16384];
  size_t total = 0;
  while (total < (8u << 20)) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// The response of one request, written straight to the socket. Small bodies are sent
// whole with a Content-Length once the handler returns; a flush, or a body that grows
// past the buffer, starts a stream (chunked for HTTP/1.1, else until the connection
// closes).
class connWriter final : public ResponseWriter {
 public:
  // onFail runs once when a write fails (the peer has gone or stopped reading).
  connWriter(int fd, bool head, bool http10, bool keepAlive, const std::atomic<bool>& shuttingDown,
             std::chrono::milliseconds stallLimit, std::function<void()> onFail)
      : fd_(fd),
        head_(head),
        http10_(http10),
        keepAlive_(keepAlive),
        shuttingDown_(shuttingDown),
        stallLimit_(stallLimit),
        onFail_(std::move(onFail)) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
  }

  bool Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!bodyAllowed()) return true;
    written_ += data.size();
    if (!headSent_) {
      buf_.append(data);
      if (buf_.size() >= kBufferLimit) return startStream();
      return true;
    }
    return sendBody(data);
  }

  bool Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!headSent_) return startStream();
    return true;
  }

  bool CanFlush() const override { return true; }

  // After the handler: sends what is still buffered and ends the body.
  void Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return;
    if (!headSent_) {
      if (bodyAllowed() && !header_.Has("Content-Length") && !(head_ && buf_.empty()))
        header_.Set("Content-Length", std::to_string(buf_.size()));
      sendHead();
      if (!head_ && !buf_.empty()) sendRaw(buf_);
      buf_.clear();
      checkDeclaredLength();
      return;
    }
    if (chunked_) sendRaw("0\r\n\r\n");
    checkDeclaredLength();
  }

  bool Started() const { return headSent_; }
  int Status() const { return wroteHeader_ ? status_ : 200; }
  bool KeepConnection() const { return !failed_ && !closing_; }

 private:
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  void checkDeclaredLength() {
    if (!declared_) return;
    if (!head_ && written_ != *declared_) closing_ = true;
  }

  bool startStream() {
    if (bodyAllowed() && !head_) {
      if (auto cl = header_.Get("Content-Length")) {
        try {
          declared_ = std::stoull(*cl);
        } catch (...) {
          header_.Del("Content-Length");
        }
      }
      if (!declared_) {
        if (http10_) {
          closing_ = true;
        } else {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        }
      }
    }
    sendHead();
    std::string pending = std::move(buf_);
    buf_.clear();
    if (!pending.empty()) return sendBody(pending);
    return !failed_;
  }

  void sendHead() {
    headSent_ = true;
    if (!keepAlive_ || shuttingDown_.load()) closing_ = true;
    if (!header_.Has("Content-Type") && bodyAllowed() && !buf_.empty())
      header_.Set("Content-Type", "text/plain; charset=utf-8");
    if (!chunked_) header_.Del("Transfer-Encoding");
    if (closing_) header_.Set("Connection", "close");
    else if (http10_) header_.Set("Connection", "keep-alive");
    header_.Set("Date", httpDate());
    sendRaw(serializeHead(status_, header_));
  }

  bool sendBody(std::string_view data) {
    if (head_ || data.empty()) return !failed_;
    if (chunked_) {
      std::string piece = fmt::format("{:x}\r\n", data.size());
      piece.append(data);
      piece += "\r\n";
      return sendRaw(piece);
    }
    return sendRaw(data);
  }

  bool sendRaw(std::string_view data) {
    if (failed_) return false;
    if (!sendAll(fd_, data, stallLimit_)) {
      failed_ = true;
      // Ends the request's context so the handler stops, and the connection with it.
      ::shutdown(fd_, SHUT_RDWR);
      if (onFail_) onFail_();
    }
    return !failed_;
  }

  int fd_;
  bool head_;
  bool http10_;
  bool keepAlive_;
  const std::atomic<bool>& shuttingDown_;
  std::chrono::milliseconds stallLimit_;
  std::function<void()> onFail_;
  Headers header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
};

// Splits the request-target into the decoded path and the raw query; false when the
// target is not a usable one.
bool parseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = rest.substr(0, scheme);
    if (!core::EqualFoldASCII(s, "http") && !core::EqualFoldASCII(s, "https")) return false;
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with("?")) {
      rawQuery = std::string(rest.substr(1));
      path = "/";
      return true;
    }
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) rawQuery = std::string(rest.substr(q + 1));
  size_t hash = rawQuery.find('#');
  if (hash != std::string::npos) rawQuery.resize(hash);
  auto decoded = PercentDecode(rawPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

}  // namespace

struct HTTPServer::Conn {
  int fd = -1;
  std::string remote;
  bool idle = true;  // waiting for a request's first byte; guarded by the server's mu_
  core::Clock::time_point accepted;
};

HTTPServer::HTTPServer(Handler root, ServerOptions options)
    : root_(std::move(root)), opts_(options), acceptor_(io_) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  baseCtx_ = ctx;
  cancelBase_ = cancel;
}

HTTPServer::~HTTPServer() { Close(); }

core::Result<> HTTPServer::Listen(const std::string& host, int port) {
  std::string addr = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) return core::Fail(fmt::format("listen tcp: address {}: invalid port", addr));
  error_code ec;
  tcp::resolver resolver(io_);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return core::Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no such host"));
  tcp::endpoint ep = results.begin()->endpoint();
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return core::Fail(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return core::Fail(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
  }
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void HTTPServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (!acceptor_.is_open() || listenerClosed_.load() || serving_) return;
    serving_ = true;
  }
  startAccept();
  io_.run();
}

void HTTPServer::startAccept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || listenerClosed_.load()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      core::Logf("http: Accept error: {}; retrying in 10ms", ec.message());
      auto timer = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(10));
      timer->async_wait([this, timer](error_code) {
        if (!listenerClosed_.load()) startAccept();
      });
      return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(net::socket_base::keep_alive(true), ignored);
    auto conn = std::make_shared<Conn>();
    auto remote = sock.remote_endpoint(ignored);
    conn->remote = ignored ? std::string() : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    conn->fd = sock.release(ignored);
    conn->accepted = core::Clock::now();
    bool accepted = false;
    {
      std::lock_guard lock(mu_);
      if (!shuttingDown_) {
        conns_.insert(conn);
        accepted = true;
      }
    }
    if (!accepted) {
      ::close(conn->fd);
      return;
    }
    if (!core::Go([this, conn] { serveConn(conn); })) refuseBusy(conn);
    startAccept();
  });
}

// No task could be started for the connection: it gets 503 at once and is closed, and
// the server goes on accepting.
void HTTPServer::refuseBusy(const std::shared_ptr<Conn>& conn) {
  core::Logf("http: no task for the connection from {}: answering 503", conn->remote);
  sendServerReply(conn->fd, 503, opts_.ReplyHeaders, "application/json", "{\"error\":\"server busy\"}\n");
  // Drops what the request already sent, without waiting (this is the accept loop), so
  // the close does not reset the reply away.
  ::shutdown(conn->fd, SHUT_WR);
  char sink[16384];
  while (::recv(conn->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  {
    // Notified under the lock: once the set is empty the server may be destroyed.
    std::lock_guard lock(mu_);
    ::close(conn->fd);
    conns_.erase(conn);
    allDone_.notify_all();
  }
}

void HTTPServer::serveConn(std::shared_ptr<Conn> conn) {
  const int fd = conn->fd;
  beast::flat_buffer buffer;
  bool first = true;
  bool linger = false;
  std::atomic<bool> shuttingFlag{false};

  for (;;) {
    core::Clock::time_point deadline;
    if (buffer.size() == 0) {
      // Wait for the first byte of the next request; shutdown closes idle connections.
      auto wait = first ? std::chrono::ceil<std::chrono::milliseconds>(conn->accepted + opts_.ReadTimeout -
                                                                       core::Clock::now())
                        : opts_.IdleTimeout;
      pollfd p{fd, POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count(), INT_MAX))));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) break;
    }
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) {
        if (buffer.size() == 0) {
          // Woken by shutdown, or a request that arrives after it: no new work.
          break;
        }
      }
      conn->idle = false;
    }
    deadline = first ? conn->accepted + opts_.ReadTimeout : core::Clock::now() + opts_.ReadTimeout;
    first = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(opts_.MaxHeaderBytes);
    parser.body_limit(opts_.MaxBodyBytes);
    deadlineStream stream{fd, deadline};
    error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);

    auto failRead = [&](const error_code& e) {
      const Headers& extra = opts_.ReplyHeaders;
      if (e == beast::error::timeout) {
        sendServerReply(fd, 408, extra, "text/plain; charset=utf-8", "408 Request Timeout");
      } else if (e == bhttp::error::body_limit) {
        sendServerReply(fd, 413, extra, "application/json",
                        core::Dump(core::JSON{{"error", "request body too large"}}) + "\n");
        linger = true;
      } else if (e == bhttp::error::header_limit) {
        sendServerReply(fd, 431, extra, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
        linger = true;
      } else if (e.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 e != bhttp::error::end_of_stream && e != bhttp::error::partial_message) {
        sendServerReply(fd, 400, extra, "text/plain; charset=utf-8", "400 Bad Request");
        linger = true;
      }
      // Otherwise the client went away or reset: nothing to answer.
    };

    if (ec) {
      failRead(ec);
      break;
    }

    auto& head = parser.get();
    // "Expect: 100-continue": the body is wanted (a too large one was refused above).
    if (!parser.is_done() && head.version() == 11 &&
        core::EqualFoldASCII(std::string_view(head[bhttp::field::expect]), "100-continue")) {
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!parser.is_done()) {
      bhttp::read(stream, buffer, parser, ec);
      if (ec) {
        failRead(ec);
        break;
      }
    }

    auto msg = parser.release();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.RemoteAddr = conn->remote;
    for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    if (msg.version() == 11 && !req.Header.Has("Host")) {
      sendServerReply(fd, 400, opts_.ReplyHeaders, "text/plain; charset=utf-8", "400 Bad Request: missing required Host header");
      linger = true;
      break;
    }
    if (!parseTarget(req.Target, req.Path, req.RawQuery) || (req.Path == "*" && req.Method != "OPTIONS")) {
      sendServerReply(fd, 400, opts_.ReplyHeaders, "text/plain; charset=utf-8", "400 Bad Request");
      linger = true;
      break;
    }
    req.Body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();

    {
      std::lock_guard lock(mu_);
      shuttingFlag.store(shuttingDown_);
    }
    auto [ctx, cancel] = core::WithCancel(baseCtx_);
    req.Ctx = ctx;
    connWriter w(fd, req.Method == "HEAD", msg.version() == 10, keepAlive, shuttingFlag, opts_.WriteStallTimeout,
                 cancel);
    uint64_t watch = watcher_.Watch(fd, cancel);
    auto started = std::chrono::steady_clock::now();
    try {
      root_(w, req);
    } catch (const std::exception& e) {
      core::Logf("http: panic serving {}: {}", conn->remote, e.what());
      if (!w.Started()) {
        w.Header().Del("Content-Length");
        WritePlainError(w, 500, "Internal Server Error");
      }
    } catch (...) {
      core::Logf("http: panic serving {}: unknown exception", conn->remote);
      if (!w.Started()) WritePlainError(w, 500, "Internal Server Error");
    }
    watcher_.Unwatch(watch);
    cancel();
    {
      std::lock_guard lock(mu_);
      shuttingFlag.store(shuttingDown_);
    }
    // Measured before the reply's end goes out: a client that has its answer finds the
    // request counted.
    metrics::HTTPRequest(req.Route.empty() ? "unmatched" : req.Route, w.Status(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    w.Finish();
    if (!w.KeepConnection()) break;
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) break;
      conn->idle = true;
    }
  }

  if (linger) lingeringClose(fd);
  {
    // Notified under the lock: once the set is empty the server may be destroyed.
    std::lock_guard lock(mu_);
    ::close(fd);
    conns_.erase(conn);
    allDone_.notify_all();
  }
}

void HTTPServer::closeListener() {
  std::unique_lock lock(mu_);
  if (listenerClosed_.exchange(true)) return;
  if (!serving_) {
    error_code ec;
    acceptor_.close(ec);
    return;
  }
  lock.unlock();
  // The accept loop owns the acceptor while it runs: close it on the loop's thread.
  std::promise<void> closed;
  auto done = closed.get_future();
  net::post(io_, [this, &closed] {
    error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  done.wait();
}

bool HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = core::Clock::now() + grace;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
  }
  closeListener();
  {
    std::unique_lock lock(mu_);
    for (const auto& c : conns_)
      if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
    if (allDone_.wait_until(lock, deadline, [&] { return conns_.empty(); })) return true;
  }
  cutAll();
  return false;
}

void HTTPServer::cutAll() {
  cancelBase_();
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

void HTTPServer::Close() {
  Shutdown(std::chrono::milliseconds(0));
  std::unique_lock lock(mu_);
  allDone_.wait(lock, [&] { return conns_.empty(); });
}

size_t HTTPServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace http

namespace http {

bool HTTPServer::WaitOpenConnections(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return allDone_.wait_for(lock, limit, [&] { return conns_.size() <= n; });
}

}  // namespace http
