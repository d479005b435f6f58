// Webhook addresses and delivery, against a real HTTP server on the loopback interface.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "runs/webhook.h"
#include "support/http_test_server.h"

namespace runs {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Tries a test makes follow each other at once.
WebhookPolicy quick(int tries = 3) { return WebhookPolicy{tries, 10000ms, 1ms}; }

TEST(WebhookURL, Validation) {
  const std::string longPath(kMaxWebhookURLBytes - std::string("http://example.com/").size(), 'a');
  struct {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"http://example.com/hook", ""},
      {"https://example.com:8443/a/b?c=d#e", ""},
      {"HTTPS://Example.COM", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://[::1]:8080/x", ""},
      {"http://example.com/p@th?to=a@b", ""},
      {"http://example.com/" + longPath, ""},
      {"http://example.com/" + longPath + "a", "webhook is longer than 2048 bytes"},
      {"", "webhook must be an http or https URL"},
      {"example.com/hook", "webhook must be an http or https URL"},
      {"ftp://example.com/hook", "webhook must be an http or https URL"},
      {"javascript:alert(1)", "webhook must be an http or https URL"},
      {"http:example.com", "webhook must be an http or https URL"},
      {"http://", "webhook must name a host"},
      {"http:///hook", "webhook must name a host"},
      {"http://:8080/hook", "webhook must name a host"},
      {"http://user:pass@example.com/hook", "webhook must not carry credentials"},
      {"https://token@example.com", "webhook must not carry credentials"},
      {"http://example.com/a b", "webhook contains spaces"},
      {"http://example.com/\r\nX-Injected: 1", "webhook contains control characters"},
      {"http://example.com/\x7f", "webhook contains control characters"},
      {std::string("http://example.com/\0", 20), "webhook contains control characters"},
      {"http://exa\\mple.com/", "webhook host is not valid"},
      {"http://[::1/", "webhook host is not valid"},
      {"http://example.com:0/", "webhook port is not valid"},
      {"http://example.com:65536/", "webhook port is not valid"},
      {"http://example.com:80a/", "webhook port is not valid"},
      {"http://example.com:/", "webhook port is not valid"},
  };
  for (const auto& c : cases) {
    auto r = ValidateWebhookURL(c.url);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.url;
  }
}

TEST(WebhookDelivery, FailedTriesAreRepeatedUntilOneSucceeds) {
  std::atomic<int> seen = 0;
  HTTPTestServer server([&](const RecordedRequest&, Reply& reply) {
    if (++seen <= 2) reply.Send(500, "not now");
    else reply.Send(204, "");
  });
  const std::string body = R"({"run_id":"r1","status":"done"})";
  auto r = DeliverWebhook(core::Context::Background(), server.URL() + "/hook?id=7", body, quick());
  ASSERT_TRUE(r) << r.error().Text();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Target, "/hook?id=7");
    EXPECT_EQ(req.HeaderValue("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(req.Body, body);
  }
}

TEST(WebhookDelivery, TheErrorSaysWhatTheLastTryGot) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.Path == "/moved") reply.Send(302, {{"Location", "/elsewhere"}}, "");
    else reply.Send(503, "busy");
  });
  auto r = DeliverWebhook(core::Context::Background(), server.URL() + "/hook", "{}", quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webhook: HTTP 503");
  EXPECT_EQ(server.Requests().size(), 3u);

  // A redirect is an answer like any other: its target gets nothing.
  r = DeliverWebhook(core::Context::Background(), server.URL() + "/moved", "{}", quick(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webhook: HTTP 302");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.back().Path, "/moved");

  // Nothing listens any more: the transport's error.
  const std::string gone = server.URL() + "/hook";
  server.Close();
  r = DeliverWebhook(core::Context::Background(), gone, "{}", quick(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("webhook: ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
}

TEST(WebhookDelivery, RefusedAddressIsNotTried) {
  HTTPTestServer server;
  std::string url = server.URL() + "/hook";
  url.insert(std::string("http://").size(), "user:secret@");
  auto r = DeliverWebhook(core::Context::Background(), url, "{}", quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "webhook must not carry credentials");
  EXPECT_EQ(server.Connections(), 0u);
}

TEST(WebhookDelivery, AnEndedContextEndsThePauseBetweenTries) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The pause would outlast the test; the context ends once the first try is answered.
  HTTPTestServer server([c = cancel](const RecordedRequest&, Reply& reply) {
    reply.Send(500, "no");
    c();
  });
  auto r = DeliverWebhook(ctx, server.URL() + "/hook", "{}", WebhookPolicy{3, 10000ms, std::chrono::hours(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Canceled())) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("webhook: ")) << r.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace runs
