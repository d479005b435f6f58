// The authentication layer against a stand-in gateway on a loopback port.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "handlers/recorder.h"
#include "support/http_test_server.h"

namespace {

using handlerstest::MakeRequest;
using handlerstest::Recorder;
using testsupport::HTTPTestServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The next handler: records who it saw.
struct Next {
  // Left unset unless the next handler runs, so an empty optional is the proof that the middleware
  // stopped the request.
  std::optional<std::string> user;
  http::Handler handler() {
    // The lambda captures this, so each Next must outlive the handler it hands out. Each call
    // overwrites user with what ResolveUser reports and writes the body "passed", which tells the
    // tests that the request got through.
    return [this](http::ResponseWriter& w, http::Request& r) {
      user = auth::ResolveUser(r);
      w.Write("passed");
    };
  }
};

// Only the gateway URL is set. A default AppConfig, with no URL, is what the tests treat as local
// mode.
config::AppConfig gatewayConfig(const std::string& url) {
  config::AppConfig c;
  c.VarnGatewayURL = url;
  return c;
}

// An empty authorization string sends no Authorization header at all, which is how the NoHeader
// case is built. The handler runs to completion before the recorder is returned.
Recorder call(const http::Handler& h, const std::string& authorization) {
  Recorder w;
  auto r = MakeRequest("GET", "/agents/");
  if (!authorization.empty()) r.Header.Set("Authorization", authorization);
  h(w, r);
  return w;
}

// The bearer header is present but ignored: without a gateway URL the request passes and the user
// resolves to "local".
TEST(Auth, LocalModeIsTheLocalAdminWithoutLookingAtHeaders) {
  Next next;
  auto h = auth::authMiddleware(config::AppConfig{}, next.handler());
  auto w = call(h, "Bearer whatever");
  EXPECT_EQ(w.Body, "passed");
  EXPECT_EQ(next.user, "local");
}

TEST(Auth, ResolveUserWithoutAuthenticationIsLocal) {
  EXPECT_EQ(auth::ResolveUser(MakeRequest("GET", "/")), "local");
}

// Only username reaches ResolveUser; role and the unknown field extra are accepted and dropped.
TEST(Auth, GatewayMapsTheTokenToAUser) {
  HTTPTestServer gw([](const RecordedRequest& req, Reply& reply) {
    reply.Send(200, R"({"username":"alice","role":"user","extra":1})", "application/json");
  });
  Next next;
  auto h = auth::authMiddleware(gatewayConfig(gw.URL()), next.handler());
  auto w = call(h, "Bearer tok-1");
  EXPECT_EQ(w.Body, "passed");
  EXPECT_EQ(next.user, "alice");
  // The recorded request shows that the middleware forwards the caller's header unchanged on a GET
  // to /auth/me.
  auto seen = gw.WaitRequest(1);
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Path, "/auth/me");
  EXPECT_EQ(seen.HeaderValue("Authorization"), "Bearer tok-1");
}

// A 200 reply whose object lacks username is not a failure. It yields the empty name, which
// differs from an unset optional.
TEST(Auth, EmptyUserRecordProceedsWithTheEmptyName) {
  HTTPTestServer gw([](const RecordedRequest&, Reply& reply) { reply.Send(200, "{}", "application/json"); });
  Next next;
  auto w = call(auth::authMiddleware(gatewayConfig(gw.URL()), next.handler()), "Bearer t");
  EXPECT_EQ(next.user, "");
}

struct Failure {
  const char* name;
  std::string authorization;
  std::function<void(const RecordedRequest&, Reply&)> gateway;  // null: gateway down
  int status;
  const char* error;
  // Whether the gateway must have received exactly one request. This is checked only when a server
  // was started.
  bool gatewayCalled;
};

class AuthFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(AuthFailures, AnswerWithTheErrorAndStopThere) {
  const auto& c = GetParam();
  std::unique_ptr<HTTPTestServer> gw;
  std::string url;
  if (c.gateway) {
    gw = std::make_unique<HTTPTestServer>(c.gateway);
    url = gw->URL();
  } else {
    // Building and then destroying a server leaves a loopback URL on which nothing listens, for
    // the Down case.
    HTTPTestServer closed;
    url = closed.URL();  // closed again at the end of this block: nothing listens there
  }
  Next next;
  auto w = call(auth::authMiddleware(gatewayConfig(url), next.handler()), c.authorization);
  EXPECT_EQ(w.Status, c.status);
  // Every failure answers with a JSON object holding one error field, followed by a newline.
  EXPECT_EQ(w.SentHeaders.Value("Content-Type"), "application/json");
  EXPECT_EQ(w.Body, std::string("{\"error\":\"") + c.error + "\"}\n");
  EXPECT_FALSE(next.user) << "the next handler must not run";
  if (gw) {
    EXPECT_EQ(gw->Requests().size(), c.gatewayCalled ? 1u : 0u);
  }
}

// The body is captured by value, so the returned handler stays valid after the answer call has
// returned.
auto answer(int status, std::string body) {
  return [status, body](const RecordedRequest&, Reply& r) { r.Send(status, body, "application/json"); };
}

// Header cases fail before any gateway call, and the scheme check is case-sensitive. A non-200
// reply becomes 401. A 200 whose body is not an object with a string username becomes a 500 parse
// error, and a truncated body becomes a 500 read error. A reply that is not HTTP is treated like a
// closed port: 502.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthFailures,
    ::testing::Values(
        Failure{"NoHeader", "", answer(200, "{}"), 401, "missing or invalid Authorization header", false},
        Failure{"LowerCaseScheme", "bearer t", answer(200, "{}"), 401, "missing or invalid Authorization header", false},
        Failure{"BasicScheme", "Basic abc", answer(200, "{}"), 401, "missing or invalid Authorization header", false},
        Failure{"Forbidden", "Bearer t", answer(403, "{}"), 401, "invalid token", true},
        Failure{"NotJSON", "Bearer t", answer(200, "<html>"), 500, "failed to parse auth response", true},
        Failure{"WrongShape", "Bearer t", answer(200, R"({"username": 5})"), 500, "failed to parse auth response", true},
        Failure{"AList", "Bearer t", answer(200, "[]"), 500, "failed to parse auth response", true},
        Failure{"BodyCut", "Bearer t",
                [](const RecordedRequest&, Reply& r) {
                  // The status and headers arrive, but the chunked body is cut before its final
                  // chunk.
                  r.Start(200, {{"Content-Type", "application/json"}}, testsupport::Framing::Chunked);
                  r.Write("{\"user");
                  r.Cut();
                },
                500, "failed to read auth response", true},
        Failure{"GarbageAnswer", "Bearer t",
                [](const RecordedRequest&, Reply& r) { r.WriteRaw("NOT HTTP AT ALL\r\n\r\n"); r.Cut(); }, 502,
                "auth gateway unreachable", true},
        Failure{"Down", "Bearer t", nullptr, 502, "auth gateway unreachable", false}),
    [](const auto& info) { return info.param.name; });

// Each URL fails before any connection is made: it is unparsable, has an unclosed bracket, has an
// out-of-range port, or uses a non-http scheme.
TEST(Auth, UnusableGatewayURLIs500) {
  for (const char* url : {"not a url", "http://[::1", "http://host:99999999", "ftp://host"}) {
    Next next;
    auto w = call(auth::authMiddleware(gatewayConfig(url), next.handler()), "Bearer t");
    EXPECT_EQ(w.Status, 500) << url;
    EXPECT_EQ(w.Body, "{\"error\":\"failed to create auth request\"}\n") << url;
  }
}

TEST(Auth, GatewayDownIsLogged) {
  std::string url;
  {
    HTTPTestServer closed;
    url = closed.URL();
  }
  Next next;
  auto h = auth::authMiddleware(gatewayConfig(url), next.handler());
  testing::internal::CaptureStderr();
  call(h, "Bearer t");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("auth proxy error: "));
  // One newline means one log line per failed gateway call.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// The server holds the connection until the client closes it. The 200 ms limit, the fourth
// argument, makes the middleware give up and answer 502.
TEST(Auth, SlowGatewayIsUnreachableAfterTheTimeLimit) {
  HTTPTestServer gw([](const RecordedRequest&, Reply& r) { r.WaitPeerClosed(); });
  Next next;
  auto h = auth::authMiddleware(gatewayConfig(gw.URL()), next.handler(), nullptr, std::chrono::milliseconds(200));
  auto w = call(h, "Bearer t");
  EXPECT_EQ(w.Status, 502);
  EXPECT_EQ(w.Body, "{\"error\":\"auth gateway unreachable\"}\n");
  EXPECT_FALSE(next.user);
}

TEST(Auth, CallerThatGoesAwayCancelsTheGatewayCall) {
  std::promise<bool> peerClosed;
  HTTPTestServer gw([&](const RecordedRequest&, Reply& r) { peerClosed.set_value(r.WaitPeerClosed()); });
  Next next;
  auto h = auth::authMiddleware(gatewayConfig(gw.URL()), next.handler());
  // Cancelling the request's context while the gateway call waits must end the call with 502. It
  // must also close the connection, which the gateway reports as its peer closing.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Recorder w;
  auto r = MakeRequest("GET", "/agents/");
  r.Header.Set("Authorization", "Bearer slow");
  r.Ctx = ctx;
  // The handler blocks until the gateway answers, so it runs on its own thread. WaitRequest makes
  // the cancel come only after the request has reached the gateway.
  auto done = std::async(std::launch::async, [&] { h(w, r); });
  gw.WaitRequest(1);
  cancel();
  done.get();
  EXPECT_EQ(w.Status, 502);
  EXPECT_TRUE(peerClosed.get_future().get());
}

}  // namespace
