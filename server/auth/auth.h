#pragma once
// Who is calling. With an authentication gateway configured, every request under
// /agents must carry a bearer token that the gateway's /auth/me endpoint maps to a user;
// without one, every caller is the local admin user, and only requests a web page of
// another site could not have sent get through (local_access.h). The layer puts the user
// into the request's Context, where the handlers find it with ResolveUser.

#include <memory>
#include <string>

#include "config/settings.h"
#include "core/context.h"
#include "core/http_client.h"
#include "core/json.h"
#include "http/message.h"

namespace auth {

struct AuthUser {
  std::string Username;
  std::string Role;
};

core::OrderedJSON ToJSON(const AuthUser& u);

// The key of the caller in a request's Context.
using contextKey = int;
inline const core::ContextKey<AuthUser> authUserKey;

// The user stored in ctx, if any.
std::optional<AuthUser> userFromContext(const core::Context& ctx);

// The caller's user name: the authenticated user's, or "local" when there is none.
std::string ResolveUser(const http::Request& r);

inline constexpr std::chrono::milliseconds kGatewayTimeout{10000};

// The authentication layer in front of next: gateway mode when VarnGatewayURL is set
// (one client per layer, each gateway exchange limited to timeout), else local mode.
// client replaces the gateway client; by default a new one is made.
http::Handler authMiddleware(const config::AppConfig& cfg, http::Handler next, std::shared_ptr<core::http::Client> client = nullptr,
                       std::chrono::milliseconds timeout = kGatewayTimeout);

}  // namespace auth
