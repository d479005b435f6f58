#include "metrics_endpoint.h"

#include <arpa/inet.h>

#include "metrics/metrics.h"

namespace server {

bool IsLoopbackPeer(const std::string& remoteAddr) {
  std::string host = remoteAddr;
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);  // the server writes "address:port", IPv6 unbracketed
  }
  in_addr v4;
  // ntohl puts the address in host order, so the top byte is the first octet; any 127.x.y.z counts
  // as loopback.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback caller seen through a dual-stack socket: ::ffff:127.x.y.z.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

http::Handler MetricsEndpoint(bool open) {
  return [open](http::ResponseWriter& w, http::Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD") return http::MethodNotAllowed(w);
    if (!open && !IsLoopbackPeer(r.RemoteAddr))
      return http::WriteJSONError(w, 403, "metrics are served to loopback callers only");
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(metrics::Text());
  };
}

}  // namespace server
