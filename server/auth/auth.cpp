/*
 * Implements the authentication layer in two modes. In local mode, localAccessRefusal screens Host
 * and Origin, and each request that passes runs as the admin "local". In gateway mode, each
 * request's bearer header is forwarded to the gateway's /auth/me, and the returned record becomes
 * the user. In both modes withUser puts the user into the request Context only while the next
 * handler runs, and ResolveUser reads it back there.
 */
#include "auth/auth.h"
#include "auth/local_access.h"

#include <memory>

#include <curl/curl.h>

#include "core/log.h"

namespace auth {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::WriteJSONError;

core::OrderedJSON ToJSON(const AuthUser& u) { return core::OrderedJSON{{"username", u.Username}, {"role", u.Role}}; }

std::optional<AuthUser> userFromContext(const core::Context& ctx) {
  if (const AuthUser* u = ctx.Value(authUserKey)) return *u;
  return std::nullopt;
}

std::string ResolveUser(const Request& r) {
  // Without a user in the Context, the caller counts as "local".
  if (auto u = userFromContext(r.Ctx)) return u->Username;
  return "local";
}

namespace {

// Runs next with the user in the request's Context, then puts the old Context back.
void withUser(const Handler& next, ResponseWriter& w, Request& r, AuthUser user) {
  // The saved Context is put back after next returns, so the request does not carry the user past
  // this layer.
  core::Context saved = r.Ctx;
  r.Ctx = r.Ctx.WithValue(authUserKey, std::move(user));
  next(w, r);
  r.Ctx = saved;
}

// A gateway URL the client can use: an http or https URL with a host.
bool usableURL(const std::string& url) {
  std::string_view u = url;
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view s = u.substr(0, scheme);
  if (!core::EqualFoldASCII(s, "http") && !core::EqualFoldASCII(s, "https")) return false;
  std::string_view rest = u.substr(scheme + 3);
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return false;
  // A space or control character anywhere in the URL refuses it.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return false;
  // What the client's URL reader refuses (an unclosed "[", a bad port, ...) cannot even
  // become a request.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

void gateway(const std::string& base, std::chrono::milliseconds timeout, core::http::Client& client, const Handler& next,
             ResponseWriter& w, Request& r) {
  std::string header = r.Header.Value("Authorization");
  // The prefix check is case-sensitive, and the whole header, scheme included, is forwarded
  // unchanged.
  if (!header.starts_with("Bearer ")) {
    WriteJSONError(w, 401, "missing or invalid Authorization header");
    return;
  }
  core::http::Request req;
  req.Method = "GET";
  req.URL = base + "/auth/me";
  req.Headers.push_back({"Authorization", header});
  req.Timeout = timeout;
  // The check runs on the joined URL, so a malformed base gives a 500 on every request instead of
  // a failed call.
  if (!usableURL(req.URL)) {
    WriteJSONError(w, 500, "failed to create auth request");
    return;
  }
  auto resp = client.Do(r.Ctx, req);
  if (!resp) {
    core::Logf("auth proxy error: {}", resp.error());
    WriteJSONError(w, 502, "auth gateway unreachable");
    return;
  }
  std::unique_ptr<core::http::Response> reply = std::move(*resp);
  // Any status other than 200, including the gateway's own failures, reads as an invalid token.
  if (reply->Status() != 200) {
    WriteJSONError(w, 401, "invalid token");
    return;
  }
  // A user record is small; anything much larger is not one.
  auto body = reply->ReadAll(1 << 20);
  // The reply is released once its body is read, before the request goes on to next.
  reply.reset();
  if (!body) {
    WriteJSONError(w, 500, "failed to read auth response");
    return;
  }
  auto v = core::ParseFirst(*body);
  AuthUser user;
  // null reads as a record with nothing set.
  if (!v || !(v->is_object() || v->is_null()) || !core::json::Read(*v, "username", user.Username) ||
      !core::json::Read(*v, "role", user.Role)) {
    WriteJSONError(w, 500, "failed to parse auth response");
    return;
  }
  withUser(next, w, r, std::move(user));
}

}  // namespace

Handler authMiddleware(const config::AppConfig& cfg, Handler next, std::shared_ptr<core::http::Client> client,
                       std::chrono::milliseconds timeout) {
  // With no gateway URL, each request that passes the local checks gets the fixed admin user.
  if (cfg.VarnGatewayURL.empty()) {
    return [access = LocalAccess{cfg.AllowedHosts, cfg.AllowedOrigins}, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (auto refusal = localAccessRefusal(r, access)) return WriteJSONError(w, 403, *refusal);
      withUser(next, w, r, AuthUser{"local", "admin"});
    };
  }
  // One client per layer, shared by all of its requests.
  if (!client) client = core::http::NewClient();
  return [base = cfg.VarnGatewayURL, timeout, client = std::move(client), next = std::move(next)](ResponseWriter& w,
                                                                                                 Request& r) {
    gateway(base, timeout, *client, next, w, r);
  };
}

}  // namespace auth
