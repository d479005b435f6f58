// The HTTP server's own behaviour, over real loopback sockets: keep-alive, time-outs,
// body limits, malformed requests, streaming, hang-up detection and graceful shutdown.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/task.h"
#include "support/running_server.h"
#include "support/test_client.h"

namespace servertest {
using RunningServer = ServerRunner;
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Echoes method, path, query and body.
void echo(http::ResponseWriter& w, http::Request& r) {
  // A body like "GET /a ? " comes from an empty query and empty body, which leave a trailing
  // space.
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.Method + " " + r.Path + " ?" + r.RawQuery + " " + r.Body);
}

// Generous bound for waits that should end almost at once; reached only when broken.
constexpr auto kSafety = 20s;

// All three exchanges reuse one client connection, so each response must be complete and keep the
// connection open for the next.
TEST(HTTPServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer s(echo);
  Client c(s.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(RequestText("POST", "/x?i=" + std::to_string(i), "body" + std::to_string(i))));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "POST /x ?i=" + std::to_string(i) + " body" + std::to_string(i));
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->Body.size()));
    EXPECT_TRUE(r->KeepAlive);
  }
}

TEST(HTTPServer, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer s(echo);
  Client c(s.Port());
  // Both requests go out in a single write; the server must split them and answer in the order
  // sent.
  ASSERT_TRUE(c.Send(RequestText("GET", "/a") + RequestText("GET", "/b")));
  EXPECT_EQ(c.Read()->Body, "GET /a ? ");
  EXPECT_EQ(c.Read()->Body, "GET /b ? ");
}

TEST(HTTPServer, ChunkedRequestBodyIsReadWhole) {
  RunningServer s(echo);
  Client c(s.Port());
  // The chunk sizes are hex lengths, 3 for "abc" and 2 for "de", and the zero-size chunk ends the
  // body.
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read()->Body, "POST /c ? abcde");
}

TEST(HTTPServer, HTTP10ConnectionClosesAfterTheResponse) {
  RunningServer s(echo);
  Client c(s.Port());
  // An HTTP/1.0 request without Host is accepted; ReadToEOF returns only because the server closes
  // after replying.
  ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
  std::string raw = c.ReadToEOF();
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, HasSubstr("GET /old ? "));
}

TEST(HTTPServer, HeadGetsHeadersWithoutBody) {
  RunningServer s(echo);
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("HEAD", "/h")));
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "");
  // The connection is still in step: a second request works.
  ASSERT_TRUE(c.Send(RequestText("GET", "/next")));
  EXPECT_EQ(c.Read()->Body, "GET /next ? ");
}

TEST(HTTPServer, SlowClientThatNeverFinishesItsHeadersGets408AndOthersAreServed) {
  // ReadTimeout of 300ms covers the time the server has to finish reading a request.
  RunningServer s(echo, Options([](http::ServerOptions& o) { o.ReadTimeout = 300ms; }));
  Client slow(s.Port());
  // The header line is never ended with CRLF, so the head never completes.
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Partial: "));
  // Meanwhile another client is served at once.
  auto other = Do(s.Port(), "GET", "/fast");
  // The fast request runs on its own connection while the slow one is still pending, which shows
  // the stalled read does not block the server.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Body, "GET /fast ? ");
  // The slow one is answered 408 and cut off when its time is up.
  std::string raw = slow.ReadToEOF();
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(raw, HasSubstr("Connection: close"));
}

TEST(HTTPServer, SlowBodyCountsAgainstTheSameLimit) {
  RunningServer s(echo, Options([](http::ServerOptions& o) { o.ReadTimeout = 300ms; }));
  Client slow(s.Port());
  // Content-Length promises 10 bytes but only 3 arrive, so the body read runs out of time like a
  // head would.
  ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_THAT(slow.ReadToEOF(), StartsWith("HTTP/1.1 408 "));
}

TEST(HTTPServer, IdleKeptAliveConnectionIsClosed) {
  // IdleTimeout of 200ms applies between requests on a kept-alive connection, not while one is
  // being read.
  RunningServer s(echo, Options([](http::ServerOptions& o) { o.IdleTimeout = 200ms; }));
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/once")));
  ASSERT_TRUE(c.Read());
  // Nothing more is sent: the server closes the connection without a word.
  EXPECT_EQ(c.ReadToEOF(), "");
  // WaitOpenConnections confirms the server's own count falls to zero, not just that the client
  // saw EOF.
  EXPECT_TRUE(s.Server().WaitOpenConnections(0, kSafety));
}

struct BodyCase {
  const char* name;
  std::string request;
  int status;
};

class BodyLimit : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyLimit, BodiesAboveTheLimitGet413AndTheServerStaysUp) {
  // MaxBodyBytes is 1024, so the "AtTheLimit" case with exactly 1024 bytes must still be accepted.
  RunningServer s(echo, Options([](http::ServerOptions& o) { o.MaxBodyBytes = 1024; }));
  Client c(s.Port());
  ASSERT_TRUE(c.Send(GetParam().request));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, GetParam().status);
  if (GetParam().status == 413) {
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Body, "{\"error\":\"request body too large\"}\n");
  }
  // Every case ends by opening a fresh connection, which shows a rejected body leaves the server
  // running.
  auto after = Do(s.Port(), "GET", "/still-up");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, 200);
}

std::string chunked(size_t total) {
  std::string s = "POST /big HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "100" is hex for 256, and chunks are added until at least total bytes are written: 4096 gives
  // 16 chunks.
  for (size_t sent = 0; sent < total; sent += 256) s += "100\r\n" + std::string(256, 'x') + "\r\n";
  return s + "0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(BodyCase{"AtTheLimit", RequestText("POST", "/ok", std::string(1024, 'a')), 200},
                      BodyCase{"DeclaredTooLarge", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 40000000\r\n\r\n", 413},
                      BodyCase{"ChunkedTooLarge", chunked(4096), 413},
                      BodyCase{"DeclaredTooLargeWithExpect",
                               "PUT /big HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2048\r\n\r\n", 413}),
    [](const auto& info) { return info.param.name; });

TEST(HTTPServer, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  RunningServer s(echo);
  Client c(s.Port());
  ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // ReadHead takes only the interim status line and headers; the body is sent after it arrives.
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "PUT /up ? hello");
}

struct BadRequest {
  const char* name;
  std::string bytes;
};

class Malformed : public ::testing::TestWithParam<BadRequest> {};

TEST_P(Malformed, Gets400AndTheServerKeepsServing) {
  RunningServer s(echo);
  Client c(s.Port());
  ASSERT_TRUE(c.Send(GetParam().bytes));
  // Each malformed request is answered and then the connection is closed, which ends ReadToEOF.
  std::string raw = c.ReadToEOF();
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  auto after = Do(s.Port(), "GET", "/fine");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(BadRequest{"GarbageRequestLine", "HELLO THERE\r\n\r\n"},
                      BadRequest{"CarriageReturnInHeaderValue", "GET / HTTP/1.1\r\nHost: t\r\nX-A: one\rtwo\r\n\r\n"},
                      BadRequest{"NulInHeaderValue", std::string("GET / HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n", 37)},
                      BadRequest{"SpaceInHeaderName", "GET / HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n"},
                      BadRequest{"BadPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n"},
                      BadRequest{"MissingHost", "GET / HTTP/1.1\r\n\r\n"},
                      BadRequest{"RelativeTarget", "GET agents HTTP/1.1\r\nHost: t\r\n\r\n"},
                      BadRequest{"BadContentLength", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n"},
                      BadRequest{"BadChunkSize", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(HTTPServer, OversizedHeadGets431) {
  // MaxHeaderBytes is 1024, and the 4096-byte header value pushes the head past it.
  RunningServer s(echo, Options([](http::ServerOptions& o) { o.MaxHeaderBytes = 1024; }));
  Client c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n"));
  EXPECT_THAT(c.ReadToEOF(), StartsWith("HTTP/1.1 431 "));
}

TEST(HTTPServer, HeaderValuesWithLineBreaksCannotSplitTheResponse) {
  RunningServer s([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("X-Echo", "a\r\nSet-Cookie: evil=1");
    w.Write("ok");
  });
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Set-Cookie"), "");
  // CR and LF are each replaced by a space, so the value stays one line and no separate Set-Cookie
  // header appears.
  EXPECT_EQ(r->Header("X-Echo"), "a  Set-Cookie: evil=1");
}

TEST(HTTPServer, EachFlushReachesTheClientBeforeTheHandlerGoesOn) {
  // The channel has capacity 1, and the handler takes one value after each flush, so it can move
  // on only after the client has read the event.
  core::Channel<int> received(1);
  RunningServer s([&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      w.Write("event " + std::to_string(i) + "\n");
      w.Flush();
      // Go on only once the client has seen this piece.
      if (!received.Receive(r.Ctx)) return;
    }
  });
  // If Flush did not really send each piece, the client would never see event i and neither side
  // could advance.
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/stream")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  // With no Content-Length and flushes before the handler ends, the response uses chunked
  // encoding.
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(c.ReadUntil("event " + std::to_string(i) + "\n"), HasSubstr("event " + std::to_string(i)));
    received.TrySend(i);
  }
}

TEST(HTTPServer, ClientHangupCancelsTheRequestContextWhileTheHandlerBlocks) {
  std::promise<void> started;
  std::promise<std::string> ended;
  RunningServer s([&](http::ResponseWriter& w, http::Request& r) {
    started.set_value();
    // A long run that writes nothing: only the hang-up watch can end it.
    bool done = r.Ctx.Wait(kSafety);
    // If closing the connection is not noticed, Wait runs out after kSafety and the promise gets
    // "still running".
    ended.set_value(done ? r.Ctx.Err()->Text() : "still running");
  });
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("POST", "/invoke", "{}")));
  started.get_future().wait();
  c.Close();
  EXPECT_EQ(ended.get_future().get(), "context canceled");
}

TEST(HTTPServer, AClientThatStopsReadingIsCutOffAfterTheWriteStallLimit) {
  std::promise<std::string> ended;
  RunningServer s(
      [&](http::ResponseWriter& w, http::Request& r) {
        // An event stream to a client that reads nothing: the socket buffers fill up.
        std::string piece(64 << 10, 'x');
        // Writing and flushing 64 KiB pieces continues until one fails; the client never reads, so
        // the failure can only come from the stall limit.
        while (w.Write(piece) && w.Flush()) {
        }
        ended.set_value(r.Ctx.Done() ? r.Ctx.Err()->Text() : "context still live");
      },
      Options([](http::ServerOptions& o) { o.WriteStallTimeout = 300ms; }));
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/stream")));
  auto f = ended.get_future();
  // The wait is bounded so a server that never cuts the client off fails the test instead of
  // hanging it.
  ASSERT_EQ(f.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

// When no task can be started for a connection (a thread limit), that connection gets
// 503 and the server goes on serving the others.
TEST(HTTPServer, AConnectionWithoutATaskGets503AndTheServerGoesOn) {
  // 1: a handler started; 2: a connection was refused.
  core::Channel<int> signal(1000);
  // Cancelling releaseCtx frees every blocked handler at once; each handler holds its own copy
  // through rc.
  auto [releaseCtx, releaseAll] = core::WithCancel(core::Context::Background());
  RunningServer s([&, rc = releaseCtx](http::ResponseWriter& w, http::Request& r) {
    signal.TrySend(1);
    rc.Wait(kSafety);
    w.Write("done");
  });
  // The task-thread limit is set after the server has started, so it applies to the connections
  // opened below.
  core::SetMaxTaskThreads(1);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> readers;
  std::optional<Response> refused;
  std::mutex mu;
  // Connections are opened one at a time, each waiting for either a started handler (1) or a 503
  // (2), until the first refusal or 500 tries.
  for (int i = 0; i < 500; ++i) {
    clients.push_back(std::make_unique<Client>(s.Port()));
    Client* c = clients.back().get();
    ASSERT_TRUE(c->Send(RequestText("GET", "/block")));
    readers.emplace_back([&, c] {
      auto r = c->Read();
      if (r && r->Status == 503) {
        // The lock is needed because several reader threads may write refused at once.
        std::lock_guard lock(mu);
        refused = r;
        signal.TrySend(2);
      }
    });
    if (signal.Receive() == 2) break;
  }
  // The limit is set back before the handlers are released, so the final request below can be
  // given a task.
  core::SetMaxTaskThreads(0);
  releaseAll();
  for (auto& t : readers) t.join();
  ASSERT_TRUE(refused) << "no connection was refused";
  EXPECT_EQ(refused->Body, "{\"error\":\"server busy\"}\n");
  auto after = Do(s.Port(), "GET", "/after");
  ASSERT_TRUE(after);
  // releaseCtx is already cancelled, so this handler's wait ends at once and it writes "done".
  EXPECT_EQ(after->Body, "done");
}

TEST(HTTPServer, RequestContextEndsWhenTheHandlerReturns) {
  std::promise<core::Context> seen;
  RunningServer s([&](http::ResponseWriter& w, http::Request& r) {
    seen.set_value(r.Ctx);
    w.Write("x");
  });
  ASSERT_TRUE(Do(s.Port(), "GET", "/"));
  // Wait returns true only if the request's context ended after the handler returned, well before
  // kSafety.
  EXPECT_TRUE(seen.get_future().get().Wait(kSafety));
}

TEST(HTTPServer, HandlerExceptionGives500AndTheServerStaysUp) {
  RunningServer s([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
  });
  auto r = Do(s.Port(), "GET", "/boom");
  ASSERT_TRUE(r);
  // An exception that escapes the handler is answered as 500 and does not stop later requests.
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(Do(s.Port(), "GET", "/ok")->Body, "fine");
}

TEST(HTTPServer, LongRequestsDoNotHoldBackOthers) {
  // More blocked requests than a small fixed pool would have threads.
  constexpr int kBlocked = 40;
  // Capacity kBlocked lets each handler signal its start without blocking.
  core::Channel<int> started(kBlocked);
  auto [releaseCtx, releaseAll] = core::WithCancel(core::Context::Background());
  RunningServer s([&, rc = releaseCtx](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/block") {
      started.TrySend(1);
      rc.Wait(kSafety);
    }
    w.Write("done");
  });
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<Client>(s.Port()));
    ASSERT_TRUE(blocked.back()->Send(RequestText("GET", "/block")));
  }
  // Waiting for every start ensures all 40 handlers are running at the same time before the health
  // check.
  for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(started.Receive());
  auto r = Do(s.Port(), "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "done");
  releaseAll();
  // Each blocked client is still answered once released, on the connection it opened.
  for (auto& c : blocked) EXPECT_EQ(c->Read()->Body, "done");
}

TEST(HTTPServer, ShutdownClosesTheListenerAtOnceAndLetsRunningRequestsFinish) {
  std::promise<void> started;
  core::Channel<int> finish(1);
  RunningServer s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/long") {
      started.set_value();
      finish.Receive();
    }
    w.Write("finished " + r.Path);
  });
  Client idle(s.Port());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/first")));
  // After this reply the connection stays open with no request in progress, which is the idle case
  // for shutdown.
  ASSERT_TRUE(idle.Read());  // now idle, kept alive

  Client busy(s.Port());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/long")));
  started.get_future().wait();

  // Shutdown blocks until running requests end, so it runs on another thread while the test drives
  // the busy request.
  auto done = std::async(std::launch::async, [&] { return s.Server().Shutdown(kSafety); });
  // The idle connection is closed...
  EXPECT_EQ(idle.ReadToEOF(), "");
  // ...no new connection is accepted...
  {
    // A fresh connection attempt must fail, which shows the listener closed as soon as shutdown
    // began.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.Port())}, ec);
    EXPECT_TRUE(ec) << "connected after shutdown began";
  }
  // ...and the running request still completes, telling the client the connection ends.
  finish.TrySend(1);
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "finished /long");
  // The last response on a draining server says the connection will not be kept alive.
  EXPECT_FALSE(r->KeepAlive);
  // Shutdown returns true because the only running request finished within the grace period.
  EXPECT_TRUE(done.get());
}

TEST(HTTPServer, ShutdownCutsOffRequestsThatOutlastTheGracePeriod) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  RunningServer s([&](http::ResponseWriter& w, http::Request& r) {
    started.set_value();
    cancelled.set_value(r.Ctx.Wait(kSafety));
  });
  Client c(s.Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/forever")));
  started.get_future().wait();
  // The 50ms grace runs out while the handler still waits, so Shutdown returns false and cancels
  // the request's context.
  EXPECT_FALSE(s.Server().Shutdown(50ms));
  EXPECT_TRUE(cancelled.get_future().get());
}

}  // namespace
}  // namespace servertest
