#pragma once
// GET /metrics: the process's measurements in the Prometheus text format. Served beside
// /health, outside the authentication layer (scrapers carry no user token), and so
// answered only to callers on this machine unless the operator opens it.

#include <string>

#include "http/message.h"

namespace server {

// True when the peer address ("ip:port", "ip6:port" or "[ip6]:port") is a loopback one.
bool IsLoopbackPeer(const std::string& remoteAddr);

// The handler; open answers every caller, otherwise non-loopback callers get 403.
http::Handler MetricsEndpoint(bool open);

}  // namespace server
