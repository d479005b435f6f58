#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"

namespace testsupport {

std::optional<std::string> RecordedRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : Headers)
    if (core::EqualFoldASCII(h.Name, name)) return h.Value;
  return std::nullopt;
}

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool hasHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (core::EqualFoldASCII(h.Name, name)) return true;
  return false;
}

std::string head(int status, const std::vector<Header>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  for (const auto& h : headers) out += h.Name + ": " + h.Value + "\r\n";
  return out;
}

// Buffered reading of one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The next line without "\r\n"; nothing at end of stream.
  std::optional<std::string> line() {
    while (true) {
      size_t nl = buf_.find("\r\n", pos_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 2;
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> bytes(size_t n) {
    while (buf_.size() - pos_ < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  bool fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16384];
    ssize_t n;
    do n = ::recv(fd_, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one request; nothing when the connection ended or the request is malformed.
std::optional<RecordedRequest> readRequest(Reader& r) {
  std::optional<std::string> first;
  do first = r.line();
  while (first && first->empty());
  if (!first) return std::nullopt;
  RecordedRequest req;
  size_t sp1 = first->find(' ');
  size_t sp2 = first->find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.Method = first->substr(0, sp1);
  req.Target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  req.Path = req.Target.substr(0, req.Target.find('?'));
  while (true) {
    auto l = r.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    size_t colon = l->find(':');
    if (colon == std::string::npos) continue;
    req.Headers.push_back(
        Header{std::string(trim(std::string_view(*l).substr(0, colon))), std::string(trim(std::string_view(*l).substr(colon + 1)))});
  }
  return req;
}

bool readBody(Reader& r, RecordedRequest& req) {
  auto te = req.HeaderValue("Transfer-Encoding");
  if (te && core::EqualFoldASCII(*te, "chunked")) {
    while (true) {
      auto sizeLine = r.line();
      if (!sizeLine) return false;
      size_t n = std::stoul(sizeLine->substr(0, sizeLine->find(';')), nullptr, 16);
      if (n == 0) {
        while (true) {  // trailers up to the blank line
          auto t = r.line();
          if (!t) return false;
          if (t->empty()) return true;
        }
      }
      auto data = r.bytes(n);
      if (!data || !r.line()) return false;
      req.Body += *data;
    }
  }
  if (auto cl = req.HeaderValue("Content-Length")) {
    auto data = r.bytes(std::stoul(*cl));
    if (!data) return false;
    req.Body = std::move(*data);
  }
  return true;
}

}  // namespace

// ---- Reply ----

bool Reply::sendAll(std::string_view bytes, size_t piece) {
  while (!bytes.empty()) {
    size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
    ssize_t w = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      keepAlive_ = false;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool Reply::WriteRaw(std::string_view bytes, size_t piece) {
  started_ = true;
  return sendAll(bytes, piece);
}

void Reply::Send(int status, std::vector<Header> headers, std::string_view body) {
  if (!hasHeader(headers, "Content-Length")) headers.push_back({"Content-Length", std::to_string(body.size())});
  if (!keepAlive_) headers.push_back({"Connection", "close"});
  std::string out = head(status, headers) + "\r\n";
  out += body;
  started_ = done_ = true;
  sendAll(out, 0);
}

void Reply::Send(int status, std::string_view body, std::string_view contentType) {
  Send(status, {{"Content-Type", std::string(contentType)}}, body);
}

void Reply::Start(int status, std::vector<Header> headers, Framing framing, std::optional<size_t> contentLength) {
  framing_ = framing;
  length_ = contentLength;
  if (contentLength) {
    headers.push_back({"Content-Length", std::to_string(*contentLength)});
  } else if (framing == Framing::Chunked) {
    headers.push_back({"Transfer-Encoding", "chunked"});
  } else {
    headers.push_back({"Connection", "close"});
    keepAlive_ = false;
  }
  started_ = true;
  sendAll(head(status, headers) + "\r\n", 0);
}

bool Reply::Write(std::string_view bytes, size_t piece) {
  if (bytes.empty()) return true;
  written_ += bytes.size();
  if (!length_ && framing_ == Framing::Chunked) {
    std::string framed = fmt::format("{:x}\r\n", bytes.size());
    framed += bytes;
    framed += "\r\n";
    return sendAll(framed, piece);
  }
  return sendAll(bytes, piece);
}

void Reply::End() {
  if (done_) return;
  done_ = true;
  if (length_) {
    if (written_ != *length_) keepAlive_ = false;
  } else if (framing_ == Framing::Chunked) {
    sendAll("0\r\n\r\n", 0);
  } else {
    keepAlive_ = false;
  }
}

void Reply::Cut() {
  started_ = done_ = true;
  keepAlive_ = false;
  if (!length_ && framing_ == Framing::Close) {
    // A body delimited by the close would read as complete after an orderly close:
    // reset the connection instead (disconnecting with a zero linger sends a reset).
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspec, sizeof unspec);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

bool Reply::WaitPeerClosed() {
  while (!ctx_.Done()) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (ctx_.Done()) return false;
    if (n < 0) return true;
    char tmp[4096];
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      keepAlive_ = false;
      return !ctx_.Done();
    }
  }
  return false;
}

// ---- HTTPTestServer ----

HTTPTestServer::HTTPTestServer(Handler handler)
    : life_(core::WithCancel(core::Context::Background())), handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
    ADD_FAILURE() << "test server: cannot listen: " << std::strerror(errno);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() { Close(); }

void HTTPTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string HTTPTestServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> HTTPTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest HTTPTestServer::WaitRequest(size_t n) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; })) {
    ADD_FAILURE() << "test server: request " << n << " never arrived";
    return {};
  }
  return requests_[n - 1];
}

size_t HTTPTestServer::Connections() const {
  std::lock_guard lock(mu_);
  return connCount_;
}

size_t HTTPTestServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  size_t open = 0;
  for (const auto& c : conns_)
    if (!c->finished) open++;
  return open;
}

void HTTPTestServer::Close() {
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& c : conns_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  life_.second();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void HTTPTestServer::reapFinished() {
  std::list<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c->thread.join();
}

void HTTPTestServer::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapFinished();
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    size_t number = ++connCount_;
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    c->thread = std::thread([this, c, number] { serve(c, number); });
  }
}

void HTTPTestServer::serve(Conn* conn, size_t number) {
  int fd = conn->fd;
  Reader reader(fd);
  while (!ctx_.Done()) {
    auto req = readRequest(reader);
    if (!req) break;
    if (auto expect = req->HeaderValue("Expect"); expect && core::EqualFoldASCII(*expect, "100-continue")) {
      std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(fd, cont.data(), cont.size(), MSG_NOSIGNAL);
    }
    if (!readBody(reader, *req)) break;
    req->Connection = number;
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      handler = handler_;
    }
    cv_.notify_all();

    Reply reply(fd, ctx_);
    if (auto c = req->HeaderValue("Connection"); c && core::EqualFoldASCII(*c, "close")) reply.keepAlive_ = false;
    if (handler) handler(*req, reply);
    if (!reply.started_) reply.Send(200, std::vector<Header>{}, "");
    reply.End();
    if (!reply.keepAlive_) break;
  }
  {
    std::lock_guard lock(mu_);
    conn->fd = -1;
  }
  ::close(fd);
  conn->finished = true;
}

}  // namespace testsupport
