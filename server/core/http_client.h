#pragma once
// The outgoing HTTP client every part uses (model providers, external tools, web search,
// the authentication gateway). One exchange per Do; the body is read after Do returns,
// whole or line by line as bytes arrive. Connections are kept alive and reused across
// calls; the client is safe for concurrent use. Cancelling the Context aborts a blocked
// exchange promptly, even when no byte arrives.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core::http {

struct Header {
  std::string Name;
  std::string Value;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<Header> Headers;
  std::string Body;
  // Limit for the whole exchange, body included; zero means none.
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds ConnectTimeout{10000};
  // Whether an answer that redirects (3xx with a Location) is followed, up to 10 times;
  // when not, it is the answer.
  bool FollowRedirects = true;
};

class Response {
 public:
  virtual ~Response() = default;  // an unfinished transfer is aborted, its connection dropped
  virtual int Status() const = 0;
  virtual const std::vector<Header>& Headers() const = 0;
  // The first header of that name, compared regardless of letter case.
  virtual std::optional<std::string> HeaderValue(std::string_view name) const = 0;
  // The rest of the body; fails when it is longer than limit or the transfer fails.
  virtual Result<std::string> ReadAll(size_t limit = SIZE_MAX) = 0;
  // The next line without its "\n" or "\r\n" (a last line without one counts too);
  // nothing at the end of the body. A line longer than maxLine bytes ends the read with
  // an error.
  virtual Result<std::optional<std::string>> ReadLine(size_t maxLine) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and waits for the status line and headers. Errors read like
  // `Post "http://host/path": <reason>`; when ctx ends, the reason is ctx's error and
  // stays attached (Error::Is(core::Canceled())).
  virtual Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req) = 0;
};

// The process-wide client.
Client& DefaultClient();
std::unique_ptr<Client> NewClient();

}  // namespace core::http
