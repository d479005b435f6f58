#include "core/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/channel.h"
#include "support/http_test_server.h"

namespace {

using core::http::Header;
using core::http::Request;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Framing;
using testsupport::HTTPTestServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

const core::Context bg = core::Context::Background();

std::vector<std::string> readLines(core::http::Response& resp, size_t maxLine = 1024) {
  std::vector<std::string> lines;
  while (true) {
    auto l = resp.ReadLine(maxLine);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    if (!l || !*l) return lines;
    lines.push_back(**l);
  }
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    reply.Send(201, {{"X-Reply", "yes"}, {"Content-Type", "application/json"}}, "{\"ok\":true}\n");
  });
  auto client = core::http::NewClient();

  Request post;
  post.Method = "POST";
  post.URL = server.URL() + "/v1/things?q=1";
  post.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  post.Body = std::string(5000, 'x');  // large enough that curl would otherwise ask for "100 Continue"
  auto resp = client->Do(bg, post);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 201);
  EXPECT_EQ((*resp)->HeaderValue("x-reply"), "yes");
  EXPECT_EQ((*resp)->HeaderValue("Missing"), std::nullopt);
  auto body = (*resp)->ReadAll();
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "{\"ok\":true}\n");

  RecordedRequest got = server.WaitRequest(1);
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Target, "/v1/things?q=1");
  EXPECT_EQ(got.Path, "/v1/things");
  EXPECT_EQ(got.HeaderValue("Authorization"), "Bearer k");
  EXPECT_EQ(got.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(got.HeaderValue("Expect"), std::nullopt);
  EXPECT_EQ(got.Body, post.Body);

  // A GET sends no body, and a body without a declared type is not labelled a form.
  Request get;
  get.URL = server.URL() + "/a";
  resp = client->Do(bg, get);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 201);
  Request put;
  put.Method = "PUT";
  put.URL = server.URL() + "/b";
  put.Body = "raw";
  resp = client->Do(bg, put);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto g = server.WaitRequest(2);
  EXPECT_EQ(g.Method, "GET");
  EXPECT_EQ(g.Body, "");
  auto p = server.WaitRequest(3);
  EXPECT_EQ(p.Method, "PUT");
  EXPECT_EQ(p.Body, "raw");
  EXPECT_EQ(p.HeaderValue("Content-Type"), std::nullopt);
}

struct LineCase {
  std::string name;
  std::string body;
  std::vector<std::string> lines;
};

class ReadLineTest : public testing::TestWithParam<std::tuple<LineCase, Framing, size_t>> {};

TEST_P(ReadLineTest, SplitsLinesWhereverTheBytesBreak) {
  const auto& [c, framing, piece] = GetParam();
  HTTPTestServer server([&](const RecordedRequest&, Reply& reply) {
    reply.Start(200, {{"Content-Type", "text/event-stream"}}, framing);
    reply.Write(c.body, piece);
    reply.End();
  });
  Request req;
  req.URL = server.URL() + "/s";
  auto resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(readLines(**resp), c.lines);
  // The end stays the end.
  auto again = (*resp)->ReadLine(1024);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadLineTest,
    testing::Combine(testing::Values(LineCase{"lf", "a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}},
                                     LineCase{"crlf", "data: 1\r\n\r\ndata: 2\r\n", {"data: 1", "", "data: 2"}},
                                     LineCase{"lastWithoutNewline", "one\ntwo", {"one", "two"}},
                                     LineCase{"lastCRWithoutNewline", "one\r\ntwo\r", {"one", "two"}},
                                     LineCase{"carriageReturnInside", "a\rb\n", {"a\rb"}},
                                     LineCase{"empty", "", {}}),
                     testing::Values(Framing::Chunked, Framing::Close), testing::Values(size_t{0}, size_t{1})),
    [](const auto& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) == Framing::Chunked ? "_chunked" : "_close") +
             (std::get<2>(info.param) == 1 ? "_bytewise" : "_whole");
    });

TEST(HTTPClient, LineLongerThanTheLimitFails) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    reply.Start(200, {});
    if (req.Path == "/fits") reply.Write("0123456789\r\n0123456789", 1);
    else reply.Write("ok\n0123456789A\nnext\n", 1);
    reply.End();
  });
  Request req;
  req.URL = server.URL() + "/fits";
  auto resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(readLines(**resp, 10), (std::vector<std::string>{"0123456789", "0123456789"}));

  req.URL = server.URL() + "/over";
  resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp);
  auto first = (*resp)->ReadLine(10);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "ok");
  auto over = (*resp)->ReadLine(10);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Text(), HasSubstr("too long"));
  // The read stays ended.
  EXPECT_FALSE((*resp)->ReadLine(10));
}

TEST(HTTPClient, ReadAllHonoursItsLimit) {
  HTTPTestServer server([](const RecordedRequest&, Reply& reply) { reply.Send(200, std::string(100, 'z')); });
  Request req;
  req.URL = server.URL();
  auto resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp);
  EXPECT_FALSE((*resp)->ReadAll(99));
  resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp);
  auto all = (*resp)->ReadAll(100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
}

// Each line reaches the reader before the server sends the next one.
TEST(HTTPClient, ForwardsBytesAsTheyArrive) {
  core::Channel<int> seen(1);
  HTTPTestServer server([&](const RecordedRequest&, Reply& reply) {
    reply.Start(200, {});
    for (int i = 0; i < 5; i++) {
      reply.Write(fmt::format("line {}\n", i));
      if (!seen.Receive(reply.Context())) return;
    }
    reply.End();
  });
  Request req;
  req.URL = server.URL();
  auto resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp);
  for (int i = 0; i < 5; i++) {
    auto l = (*resp)->ReadLine(100);
    ASSERT_TRUE(l && *l);
    EXPECT_EQ(**l, fmt::format("line {}", i));
    ASSERT_TRUE(seen.Send(bg, i));
  }
  auto end = (*resp)->ReadLine(100);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
}

// The server answers nothing (or stops after the headers); cancelling the context must
// end the call and drop the connection.
TEST(HTTPClient, CancellationAbortsASilentExchange) {
  std::promise<bool> peerClosed[2];
  HTTPTestServer server([&](const RecordedRequest& req, Reply& reply) {
    bool afterHeaders = req.Path == "/body";
    if (afterHeaders) reply.Start(200, {});
    peerClosed[afterHeaders ? 1 : 0].set_value(reply.WaitPeerClosed());
  });

  {  // while awaiting the headers
    auto [ctx, cancel] = core::WithCancel(bg);
    std::thread canceller([&, cancel = cancel] {
      server.WaitRequest(1);
      cancel();
    });
    Request req;
    req.Method = "POST";
    req.URL = server.URL() + "/x";
    auto resp = core::http::DefaultClient().Do(ctx, req);
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(core::Canceled()));
    EXPECT_EQ(resp.error().Text(), fmt::format("Post \"{}/x\": context canceled", server.URL()));
    EXPECT_TRUE(peerClosed[0].get_future().get());
  }
  {  // while reading the body
    auto [ctx, cancel] = core::WithCancel(bg);
    Request req;
    req.URL = server.URL() + "/body";
    auto resp = core::http::DefaultClient().Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    std::thread canceller(cancel);
    auto line = (*resp)->ReadLine(100);
    canceller.join();
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().Is(core::Canceled()));
    EXPECT_THAT(line.error().Text(), testing::EndsWith("context canceled"));
    EXPECT_TRUE(peerClosed[1].get_future().get());
  }
  {  // an ended context never starts an exchange
    auto [ctx, cancel] = core::WithCancel(bg);
    cancel();
    Request req;
    req.URL = server.URL() + "/never";
    auto resp = core::http::DefaultClient().Do(ctx, req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(core::Canceled()));
    EXPECT_EQ(server.Requests().size(), 1u + 1u);
  }
}

TEST(HTTPClient, DeadlinesAndTimeLimitsEndSilentExchanges) {
  HTTPTestServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.Path == "/body") reply.Start(200, {});
    reply.WaitPeerClosed();
  });
  {  // the context's deadline
    auto [ctx, cancel] = core::WithTimeout(bg, std::chrono::milliseconds(50));
    Request req;
    req.URL = server.URL() + "/d";
    auto resp = core::http::DefaultClient().Do(ctx, req);
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(core::DeadlineExceeded()));
    EXPECT_EQ(resp.error().Text(), fmt::format("Get \"{}/d\": context deadline exceeded", server.URL()));
  }
  {  // the exchange's own limit, before the headers
    Request req;
    req.Method = "POST";
    req.URL = server.URL() + "/t";
    req.Timeout = std::chrono::milliseconds(50);
    auto resp = core::http::DefaultClient().Do(bg, req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(core::DeadlineExceeded()));
    EXPECT_EQ(resp.error().Text(),
              fmt::format("Post \"{}/t\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                          server.URL()));
  }
  {  // and while reading the body
    Request req;
    req.URL = server.URL() + "/body";
    req.Timeout = std::chrono::milliseconds(100);
    auto resp = core::http::DefaultClient().Do(bg, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto all = (*resp)->ReadAll();
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is(core::DeadlineExceeded()));
    EXPECT_THAT(all.error().Text(), HasSubstr("Client.Timeout"));
  }
}

TEST(HTTPClient, RefusedConnectionNamesTheRequest) {
  // A port that was just bound and released has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  Request req;
  req.Method = "POST";
  req.URL = fmt::format("http://127.0.0.1:{}/x", port);
  auto resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(),
            fmt::format("Post \"http://127.0.0.1:{0}/x\": dial tcp 127.0.0.1:{0}: connect: connection refused", port));
  EXPECT_FALSE(resp.error().Is(core::Canceled()));

  req.URL = "ftp://127.0.0.1/x";
  resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), StartsWith("Post \"ftp://127.0.0.1/x\": "));
}

TEST(HTTPClient, ConnectionCutMidBodyIsAnError) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.Path == "/length") reply.Start(200, {}, Framing::Chunked, 100);
    else if (req.Path == "/chunked") reply.Start(200, {}, Framing::Chunked);
    else reply.Start(200, {}, Framing::Close);
    reply.Write("partial line\nmore", 1);
    reply.Cut();
  });
  for (std::string path : {"/length", "/chunked"}) {
    Request req;
    req.URL = server.URL() + path;
    auto resp = core::http::DefaultClient().Do(bg, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto all = (*resp)->ReadAll();
    EXPECT_FALSE(all) << path;
  }
  // Only bodies whose framing tells a cut from an end: a close-delimited body can only be
  // cut by a reset, which races with the bytes still in flight.
  for (std::string path : {"/length", "/chunked"}) {
    Request req;
    req.URL = server.URL() + path;
    auto resp = core::http::DefaultClient().Do(bg, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    std::optional<core::Error> failure;
    for (int i = 0; i < 3 && !failure; i++) {
      auto l = (*resp)->ReadLine(100);
      if (!l) failure = l.error();
      else if (!*l) break;
    }
    // The unfinished last piece ("more") is never handed out as a line.
    EXPECT_TRUE(failure.has_value()) << path;
  }
}

TEST(HTTPClient, ReusesTheConnectionForSequentialCalls) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.Path == "/stream") {
      reply.Start(200, {});
      reply.Write("a\nb\n", 1);
      reply.End();
    } else {
      reply.Send(200, req.Body);
    }
  });
  auto client = core::http::NewClient();
  for (const char* path : {"/one", "/stream", "/two"}) {
    Request req;
    req.Method = "POST";
    req.URL = server.URL() + path;
    req.Body = path;
    auto resp = client->Do(bg, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto all = (*resp)->ReadAll();
    ASSERT_TRUE(all);
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1u);
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Connection, 1u);

  // A response dropped half-read does not hand its connection on.
  Request req;
  req.URL = server.URL() + "/stream";
  {
    auto resp = client->Do(bg, req);
    ASSERT_TRUE(resp);
  }
  auto resp = client->Do(bg, req);
  ASSERT_TRUE(resp);
  auto all = (*resp)->ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "a\nb\n");
}

TEST(HTTPClient, ConcurrentCallsFromManyThreads) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    reply.Start(200, {});
    reply.Write(req.Body + "\n" + req.Body + "\n", 3);
    reply.End();
  });
  constexpr int kThreads = 6, kCalls = 15;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        Request req;
        req.Method = "POST";
        req.URL = server.URL() + "/echo";
        req.Body = fmt::format("thread {} call {}", t, i);
        auto resp = core::http::DefaultClient().Do(bg, req);
        if (!resp) continue;
        auto a = (*resp)->ReadLine(100);
        auto b = (*resp)->ReadLine(100);
        auto end = (*resp)->ReadLine(100);
        if (a && *a && **a == req.Body && b && *b && **b == req.Body && end && !*end) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // Connections are reused, not opened per call.
  EXPECT_LE(server.Connections(), static_cast<size_t>(kThreads) + 1);
}

}  // namespace

namespace {

TEST(HTTPClient, FollowsRedirectsToTheFinalAnswer) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.Path == "/old") reply.Send(302, {{"Location", "/new"}, {"X-Hop", "1"}}, "moved");
    else reply.Send(200, {{"X-Final", "yes"}}, "here");
  });
  Request req;
  req.URL = server.URL() + "/old";
  auto resp = core::http::DefaultClient().Do(bg, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ((*resp)->HeaderValue("X-Final"), "yes");
  EXPECT_EQ((*resp)->HeaderValue("X-Hop"), std::nullopt);
  auto body = (*resp)->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "here");
}

}  // namespace
