/*
 * Decides whether a local-mode request may go on. splitAuthority parses Host and Origin
 * authorities into a lower-case host and a port. hostAllowed admits localhost, IP literals and
 * listed names. originAllowed admits listed origins, loopback origins and the request's own
 * origin. localAccessRefusal checks Host first and passes the parsed Host to the Origin check,
 * which needs it for the own-origin comparison.
 */
#include "auth/local_access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace auth {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An authority ("host", "host:port", "[v6]", "[v6]:port") split in two, the host in
// lower case with the brackets of an IPv6 literal kept. Nothing when it is malformed.
struct Authority {
  std::string Host;
  std::string Port;  // empty when not given
};

// For example, "Example.COM:8080" gives host "example.com" and port "8080", and "[::1]:3000" gives
// "[::1]" and "3000". Both "[::1]x" and "a:b" give nothing.
std::optional<Authority> splitAuthority(std::string_view a) {
  Authority out;
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.Host = lower(a.substr(0, close + 1));
    a.remove_prefix(close + 1);
    if (!a.empty() && !a.starts_with(":")) return std::nullopt;
    if (!a.empty()) out.Port = std::string(a.substr(1));
  } else {
    // Without brackets, the last colon splits host from port; with no colon, the whole text is the
    // host.
    size_t colon = a.rfind(':');
    out.Host = lower(a.substr(0, colon));
    if (colon != std::string_view::npos) out.Port = std::string(a.substr(colon + 1));
  }
  // A trailing colon with nothing after it passes as a port that was not given.
  if (out.Host.empty() || !std::all_of(out.Port.begin(), out.Port.end(), ::isdigit)) return std::nullopt;
  return out;
}

bool isIPv4(const std::string& host) {
  in_addr addr;
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool isIPv6Literal(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  in6_addr addr;
  return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &addr) == 1;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The "127." prefix counts only for a valid dotted IPv4 address, so a name such as "127.example"
  // is not loopback.
  return isIPv4(host) && host.starts_with("127.");
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    std::string_view v = item;
    while (v.ends_with("/")) v.remove_suffix(1);  // "https://app.example/" names the same origin
    // Each entry is lower-cased and loses its trailing slashes. Callers pass value already in
    // lower case.
    return item == "*" || lower(v) == value;
  });
}

bool hostAllowed(const Authority& host, const LocalAccess& access) {
  // Any IP literal passes, not only loopback ones. List entries are compared by host alone, so
  // "app.example:9000" admits "app.example" on every port.
  if (host.Host == "localhost" || isIPv4(host.Host) || isIPv6Literal(host.Host)) return true;
  return std::any_of(access.AllowedHosts.begin(), access.AllowedHosts.end(), [&](const std::string& item) {
    auto allowed = splitAuthority(item);
    return item == "*" || (allowed && allowed->Host == host.Host);
  });
}

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

bool originAllowed(std::string_view origin, const std::optional<Authority>& host, const LocalAccess& access) {
  const std::string normal = lower(origin);
  if (normal == "null") return false;  // sandboxed frames, file: pages: no origin to trust
  if (listed(access.AllowedOrigins, normal)) return true;
  size_t sep = normal.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = normal.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  auto from = splitAuthority(std::string_view(normal).substr(sep + 3));
  // An origin with a path leaves a slash in the host or a non-digit in the port, so it is refused.
  if (!from || from->Host.find('/') != std::string::npos) return false;
  if (isLoopback(from->Host)) return true;
  // The request's own origin: the page was served by this server at the address it names.
  if (!host) return false;
  const std::string fromPort = from->Port.empty() ? defaultPort(scheme) : from->Port;
  const std::string hostPort = host->Port.empty() ? defaultPort(scheme) : host->Port;
  return from->Host == host->Host && fromPort == hostPort;
}

}  // namespace

std::optional<std::string_view> localAccessRefusal(const http::Request& r, const LocalAccess& access) {
  std::optional<Authority> host;
  // Without a Host header the host check is skipped and host stays empty, so only listed or
  // loopback origins can pass.
  if (r.Header.Has("Host")) {
    host = splitAuthority(r.Header.Value("Host"));
    if (!host || !hostAllowed(*host, access)) return "host not allowed";
  }
  if (r.Header.Has("Origin") && !originAllowed(r.Header.Value("Origin"), host, access)) return "origin not allowed";
  return std::nullopt;
}

}  // namespace auth
