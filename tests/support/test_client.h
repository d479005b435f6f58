#pragma once
// A bare HTTP/1.1 client over a real loopback socket for the server's tests: it sends
// exactly the bytes it is given (bad paths, broken headers, unfinished requests) and
// reads responses with Beast's parser, so nothing is normalised on the way.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace servertest {

struct Response {
  int Status = 0;
  std::string Body;
  boost::beast::http::fields Headers;
  bool KeepAlive = false;
  std::string Header(const char* name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : std::string(it->value());
  }
};

class Client {
 public:
  explicit Client(int port) : sock_(io_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }

  // Sends raw bytes; false when the server has closed the connection.
  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // Reads one response; nothing when the connection ends first. head: the request was HEAD.
  std::optional<Response> Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.body_limit(1ull << 30);
    p.skip(head);
    boost::system::error_code ec;
    boost::beast::http::read(sock_, buf_, p, ec);
    if (ec) return std::nullopt;
    Response r;
    auto& m = p.get();
    r.Status = m.result_int();
    r.Body = m.body();
    r.Headers = m.base();
    r.KeepAlive = m.keep_alive();
    return r;
  }

  // Reads the status line and headers of a streamed response, leaving the body.
  std::optional<Response> ReadHead() {
    stream_.emplace();
    stream_->body_limit(1ull << 30);
    boost::system::error_code ec;
    boost::beast::http::read_header(sock_, buf_, *stream_, ec);
    if (ec) return std::nullopt;
    Response r;
    r.Status = stream_->get().result_int();
    r.Headers = stream_->get().base();
    return r;
  }

  // Reads the streamed body until it contains text (or the stream ends); returns
  // everything read so far.
  std::string ReadUntil(const std::string& text) {
    while (streamed_.find(text) == std::string::npos) {
      char chunk[4096];
      stream_->get().body().data = chunk;
      stream_->get().body().size = sizeof chunk;
      boost::system::error_code ec;
      boost::beast::http::read_some(sock_, buf_, *stream_, ec);
      streamed_.append(chunk, sizeof chunk - stream_->get().body().size);
      if (ec && ec != boost::beast::http::error::need_buffer) break;
      if (stream_->is_done()) break;
    }
    return streamed_;
  }

  // Everything until the server closes the connection (raw bytes).
  std::string ReadToEOF() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    for (;;) {
      char chunk[4096];
      boost::system::error_code ec;
      size_t n = sock_.read_some(boost::asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> stream_;
  std::string streamed_;
};

// A whole request in one go: method, target, extra header lines, body. The Host is
// "localhost" unless the extra lines give one.
inline std::string RequestText(const std::string& method, const std::string& target, const std::string& body = "",
                               const std::string& headers = "") {
  const bool ownHost = headers.starts_with("Host:") || headers.find("\r\nHost:") != std::string::npos;
  std::string s = method + " " + target + " HTTP/1.1\r\n" + (ownHost ? "" : "Host: localhost\r\n") + headers;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n" + body;
  return s;
}

// One request on a new connection.
inline std::optional<Response> Do(int port, const std::string& method, const std::string& target,
                                  const std::string& body = "", const std::string& headers = "") {
  Client c(port);
  if (!c.Send(RequestText(method, target, body, headers))) return std::nullopt;
  return c.Read(method == "HEAD");
}

}  // namespace servertest
