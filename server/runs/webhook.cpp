/*
 * Checks that a webhook URL is an http or https address and delivers a JSON notice to it by POST,
 * trying again on failure. ValidateWebhookURL refuses control characters and spaces, matches the
 * scheme without regard to case, and passes everything between the scheme and the first "/", "?"
 * or "#" to checkAuthority. checkAuthority splits off a port and checks the host and the port.
 * DeliverWebhook validates the URL first, then calls tryOnce in a loop, doubling the pause between
 * tries, and gives up early when the context ends.
 */
#include "runs/webhook.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/http_client.h"

namespace runs {
namespace {

// Of an answer's body only this much is read (so the connection can be used again);
// its content does not matter.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name or IPv4 address: letters, digits and "-._~", and "%" escapes.
bool isHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
  });
}

// "[...]" holding an IPv6 address (hex digits, ":" and "."; a zone is not accepted).
bool isIPv6Literal(std::string_view host) {
  // At least four bytes, so "[::]" is the shortest accepted; the find(':') check below keeps
  // bracketed host names and IPv4 addresses out.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  host = host.substr(1, host.size() - 2);
  return host.find(':') != std::string_view::npos && std::all_of(host.begin(), host.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
         });
}

bool validPort(std::string_view port) {
  // The length bound runs before stoi, so a long run of digits cannot overflow int; "00080" passes
  // as 80, while "0" and "65536" fail.
  if (!isDigits(port) || port.size() > 5) return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// Checks the authority ("host[:port]") of an http(s) URL.
core::Result<> checkAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return core::Fail("webhook must not carry credentials");
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // The last ':' splits off a port only when no ']' follows it: in "[::1]:8080" the host is
  // "[::1]" and the port "8080", while for "[::1]" the whole authority stays the host. "h:" gives
  // an empty port, which validPort refuses.
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return core::Fail("webhook must name a host");
  if (!isHostName(host) && !isIPv6Literal(host)) return core::Fail("webhook host is not valid");
  if (port && !validPort(*port)) return core::Fail("webhook port is not valid");
  return {};
}

// One POST; a 2xx answer is success.
core::Result<> tryOnce(const core::Context& ctx, const std::string& url, const std::string& body,
                       std::chrono::milliseconds timeout) {
  core::http::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Headers.push_back({"Content-Type", "application/json"});
  req.Body = body;
  req.Timeout = timeout;
  // A 3xx answer is then a failed try like any other non-2xx status.
  req.FollowRedirects = false;
  auto resp = core::http::DefaultClient().Do(ctx, req);
  if (!resp) return core::Fail(core::Errorf("webhook: {}", resp.error()));
  const int status = (*resp)->Status();
  (void)(*resp)->ReadAll(kMaxAnswerBytes);
  // For example, 204 passes, while 199 and 301 fail.
  if (status / 100 != 2) return core::Fail(core::Errorf("webhook: HTTP {}", status));
  return {};
}

}  // namespace

core::Result<> ValidateWebhookURL(std::string_view url) {
  if (url.size() > kMaxWebhookURLBytes)
    return core::Fail(core::Errorf("webhook is longer than {} bytes", kMaxWebhookURLBytes));
  // Bytes are taken as unsigned, so UTF-8 bytes of 0x80 and above pass; only 0x00–0x1f and 0x7f
  // are refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return core::Fail("webhook contains control characters");
    if (c == ' ') return core::Fail("webhook contains spaces");
  }
  size_t schemeEnd;
  if (startsWithFold(url, "http://")) schemeEnd = 7;
  else if (startsWithFold(url, "https://")) schemeEnd = 8;
  else return core::Fail("webhook must be an http or https URL");
  std::string_view rest = url.substr(schemeEnd);
  return checkAuthority(rest.substr(0, rest.find_first_of("/?#")));
}

core::Result<> DeliverWebhook(const core::Context& ctx, const std::string& url, const std::string& jsonBody,
                              const WebhookPolicy& policy) {
  if (auto valid = ValidateWebhookURL(url); !valid) return valid;
  // A Tries of zero or less still makes one try.
  const int tries = std::max(policy.Tries, 1);
  auto pause = policy.FirstBackoff;
  // With the defaults (3 tries, 1 s first pause), the tries start after about 0 s, 1 s and 3 s of
  // pausing; no pause follows the last try, whose result is returned as it is.
  for (int i = 1;; ++i) {
    auto tried = tryOnce(ctx, url, jsonBody, policy.TryTimeout);
    if (tried || i == tries) return tried;
    // When the pause is cut short, the last try's error is dropped in favour of the context's.
    if (ctx.Wait(pause)) return core::Fail(core::Errorf("webhook: {}", *ctx.Err()));
    pause *= 2;
  }
}

}  // namespace runs
