#pragma once
// Local mode has no logins: every caller of the /agents API is the admin, and the API can
// run shell commands. What must not reach it are web pages the operator happens to visit.
// A browser names the page that sent a request in Origin, and the name it looked up in
// Host, and a page cannot forge either; so a request is refused when
//   - its Host is a DNS name other than "localhost" (IP literals pass): a page on a
//     domain made to resolve to 127.0.0.1 (DNS rebinding) looks same-origin otherwise;
//   - its Origin is neither the request's own origin (its Host, http or https) nor a
//     loopback origin ("localhost", 127.0.0.0/8, [::1], any port): a cross-site page.
// Either list of the settings widens what passes ("*" allows all). Requests without
// Origin (curl, SDKs) pass the second check; "Origin: null" never does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace auth {

struct LocalAccess {
  std::vector<std::string> AllowedHosts;    // DNS names (a port is ignored)
  std::vector<std::string> AllowedOrigins;  // origins as a browser writes them
};

// The text of the 403 error for a request local mode refuses ("host not allowed",
// "origin not allowed"), or nothing when it may go on.
std::optional<std::string_view> localAccessRefusal(const http::Request& r, const LocalAccess& access);

}  // namespace auth
