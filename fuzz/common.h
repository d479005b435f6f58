#pragma once
// Helpers shared by the fuzz targets: a property check that aborts (so libFuzzer keeps the
// input), splitting an input into body lines, and an HTTP client that answers every
// request with a canned status and body, so a model client's reply reading can be fed
// without a network.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/text.h"

namespace fuzz {

// Fails the run with the message when cond is false.
#define FUZZ_CHECK(cond, ...)                                                    \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, \
                   #cond);                                                       \
      ::fuzz::detail::printDetail(__VA_ARGS__);                                  \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace detail {
inline void printDetail() {}
inline void printDetail(std::string_view what) {
  std::fprintf(stderr, "  %s\n", core::Quote(what).c_str());
}
template <class... Rest>
void printDetail(std::string_view first, Rest... rest) {
  printDetail(first);
  printDetail(rest...);
}
}  // namespace detail

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The lines of a body as a reader hands them over: split at "\n", one "\r" before it
// dropped; a last line without a line end counts too.
inline std::vector<std::string_view> bodyLines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < body.size()) {
    size_t nl = body.find('\n', i);
    std::string_view line = body.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return lines;
}

// A reply held in memory, read the way the real client's reply is read.
class CannedResponse final : public core::http::Response {
 public:
  CannedResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}

  int Status() const override { return status_; }
  const std::vector<core::http::Header>& Headers() const override { return headers_; }
  std::optional<std::string> HeaderValue(std::string_view name) const override {
    if (core::EqualFoldASCII(name, "Content-Type")) return std::string("application/json");
    return std::nullopt;
  }
  core::Result<std::string> ReadAll(size_t limit) override {
    std::string rest = body_.substr(pos_);
    pos_ = body_.size();
    if (rest.size() > limit) return core::Fail("body too long");
    return rest;
  }
  core::Result<std::optional<std::string>> ReadLine(size_t maxLine) override {
    if (pos_ >= body_.size()) return std::optional<std::string>();
    size_t nl = body_.find('\n', pos_);
    size_t end = nl == std::string::npos ? body_.size() : nl;
    std::string line = body_.substr(pos_, end - pos_);
    pos_ = nl == std::string::npos ? body_.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxLine) return core::Fail("line too long");
    return std::optional<std::string>(std::move(line));
  }

 private:
  int status_;
  std::string body_;
  size_t pos_ = 0;
  std::vector<core::http::Header> headers_{{"Content-Type", "application/json"}};
};

// Answers every request with the same status and body.
class CannedClient final : public core::http::Client {
 public:
  CannedClient(int status, std::string body) : status_(status), body_(std::move(body)) {}
  core::Result<std::unique_ptr<core::http::Response>> Do(const core::Context&, const core::http::Request&) override {
    return std::unique_ptr<core::http::Response>(std::make_unique<CannedResponse>(status_, body_));
  }

 private:
  int status_;
  std::string body_;
};

}  // namespace fuzz
