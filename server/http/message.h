#pragma once
// Server-side HTTP messages as handlers see them: the request (already read whole, with
// its decoded path and its own Context), the response writer (headers, status, body
// pieces, flushing), handlers, and the routers they are registered on.
//
// Header-only, so that the API handlers, the event-stream writer and the authentication
// layer can share these types without depending on the server that implements them.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/text.h"

namespace http {

// Header fields in the order they were added; names compare regardless of letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of that name.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
      if (core::EqualFoldASCII(k, name)) return v;
    return std::nullopt;
  }
  // The first value of that name, or the empty text.
  std::string Value(std::string_view name) const { return Get(name).value_or(std::string()); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
      if (core::EqualFoldASCII(k, name)) out.push_back(v);
    return out;
  }
  // Replaces every value of that name by this one.
  void Set(std::string name, std::string value) {
    Del(name);
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
  }
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// "%41" -> "A". Nothing when an escape is malformed. plusIsSpace: query-string form.
inline std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A path written back as a URL path: "/", letters, digits and "-._~!$&'()*+,;=:@" stay,
// everything else is percent-escaped (so CR, LF, "?" and "#" never leak into a header).
inline std::string EscapePath(std::string_view path) {
  static const char* hexDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 15]);
    }
  }
  return out;
}

struct Request {
  std::string Method;      // as sent, e.g. "GET"
  std::string Target;      // the request-target as sent
  std::string Path;        // the decoded path, e.g. "/agents/x"
  std::string RawQuery;    // the query without "?", still encoded
  std::string Proto = "HTTP/1.1";
  Headers Header;
  std::string Body;        // the whole body (the server reads it before the handler runs)
  std::string RemoteAddr;  // "ip:port"
  // The route pattern that took the request ("/agents/{agent_id}/invoke"), set by the
  // routers on the way in; it labels the request's measurements, which must never carry
  // the raw path. Empty when nothing matched.
  std::string Route;
  // Ends when the client goes away, when the handler has returned, or when the server
  // stops. Layers may replace it with a derived context carrying values.
  core::Context Ctx = core::Context::Background();

  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> Query(std::string_view key) const {
    std::string_view q = RawQuery;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view part = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      auto k = PercentDecode(part.substr(0, eq), true);
      if (!k || *k != key) continue;
      if (eq == std::string_view::npos) return std::string();
      auto v = PercentDecode(part.substr(eq + 1), true);
      if (v) return *v;
    }
    return std::nullopt;
  }
};

// How a handler answers. Header() may be changed until the status is written; the first
// Write without a status writes 200. Writes after the client has gone fail quietly.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // False once the connection has failed.
  virtual bool Write(std::string_view data) = 0;
  // Sends the status, headers and everything written so far to the client now. False
  // when the writer cannot stream or the connection has failed.
  virtual bool Flush() = 0;
  // Whether Flush can push output to the client before the handler returns.
  virtual bool CanFlush() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Something handlers can be registered on: "/x" matches that path only, "/x/" the whole
// subtree below it.
class Mux {
 public:
  virtual ~Mux() = default;
  virtual void Handle(const std::string& pattern, Handler handler) = 0;
};

// The router's plain-text error form: the message and a newline.
inline void WritePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

inline void NotFound(ResponseWriter& w) { WritePlainError(w, 404, "404 page not found"); }
inline void MethodNotAllowed(ResponseWriter& w) { WritePlainError(w, 405, "Method not allowed"); }

// A JSON reply: compact, followed by a newline.
template <class J>
void WriteJSON(ResponseWriter& w, int status, const J& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = core::Dump(value);
  body.push_back('\n');
  w.Write(body);
}

inline void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, core::JSON{{"error", std::string(message)}});
}

}  // namespace http
