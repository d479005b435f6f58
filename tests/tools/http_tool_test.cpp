/*
 * Tests HTTP tools, which forward a model's tool call as a JSON POST to the callback base plus
 * /tools/ and the tool name, and turn the reply into output or a failure. Each test starts an
 * HTTPTestServer whose handler scripts the reply, calls Execute, and checks both the Result and
 * the requests the server recorded. Unlike the built-in tools, problems here fail the call itself.
 * The error text starts with http_tool: and names the stage that failed: create request, call,
 * read response or parse response.
 */
#include "tools/http_tool.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "support/http_test_server.h"

namespace tools {
namespace {

using testsupport::HTTPTestServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Shorthand for the background context, used by calls that are not meant to be cancelled.
core::Context bg() { return core::Context::Background(); }

// Answers every call with a fixed status and body.
HTTPTestServer::Handler answer(int status, std::string body) {
  // The body is captured by value, so the handler stays valid after the caller's string is gone.
  return [status, body](const RecordedRequest&, Reply& r) { r.Send(status, body, "application/json"); };
}

// NewHTTPTool keeps what it is given and fills in a 120 second Timeout and a non-null Client.
TEST(HTTPTool, NewHTTPToolKeepsWhatWasRegistered) {
  JSON params = core::ParseFirst(R"({"type":"object","properties":{"city":{"type":"string"}}})").value();
  auto tool = NewHTTPTool("weather", "Weather by city", params, "http://127.0.0.1:1");
  EXPECT_EQ(tool->Name(), "weather");
  EXPECT_EQ(tool->Description(), "Weather by city");
  EXPECT_EQ(tool->Parameters(), params);
  EXPECT_EQ(tool->CallbackURL, "http://127.0.0.1:1");
  EXPECT_EQ(tool->Timeout, std::chrono::seconds(120));
  ASSERT_NE(tool->Client, nullptr);
  // A null parameter schema is kept as JSON null rather than replaced by an empty object.
  EXPECT_TRUE(NewHTTPTool("t", "", nullptr, "u")->Parameters().is_null());
}

// The reply's result field becomes the output, and other fields are ignored.
TEST(HTTPTool, PostsTheCallToTheCallbackAndReturnsItsResult) {
  HTTPTestServer server(answer(200, R"({"result":"Sunny, 21°C","extra":1})"));
  auto tool = NewHTTPTool("weather", "", nullptr, server.URL());
  auto out = tool->Execute(bg(), core::ParseFirst(R"({"city":"Paris <&>"})").value());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "Sunny, 21°C");

  auto req = server.WaitRequest(1);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/tools/weather");
  EXPECT_EQ(req.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(req.Body, R"({"args":{"city":"Paris \u003c\u0026\u003e"},"name":"weather"})");
}

// Null arguments still produce an args key, with the value null.
TEST(HTTPTool, MissingArgumentsAreSentAsNull) {
  HTTPTestServer server(answer(200, R"({"result":"ok"})"));
  ASSERT_TRUE(NewHTTPTool("ping", "", nullptr, server.URL())->Execute(bg(), nullptr));
  EXPECT_EQ(server.WaitRequest(1).Body, R"({"args":null,"name":"ping"})");
}

// The base is used as given, with /tools/ and the name appended. A trailing slash gives a doubled
// slash, a path prefix is kept, and an upper-case scheme is accepted.
TEST(HTTPTool, TheCallbackBaseIsJoinedAsItIs) {
  HTTPTestServer server(answer(200, R"({"result":"ok"})"));
  ASSERT_TRUE(NewHTTPTool("weather", "", nullptr, server.URL() + "/")->Execute(bg(), nullptr));
  ASSERT_TRUE(NewHTTPTool("weather", "", nullptr, server.URL() + "/svc/v1")->Execute(bg(), nullptr));
  ASSERT_TRUE(NewHTTPTool("weather", "", nullptr, "HTTP://" + server.URL().substr(7))->Execute(bg(), nullptr));
  EXPECT_EQ(server.WaitRequest(1).Target, "//tools/weather");
  EXPECT_EQ(server.WaitRequest(2).Target, "/svc/v1/tools/weather");
  EXPECT_EQ(server.WaitRequest(3).Target, "/tools/weather");
}

// Only status 200 counts as success, so 201 fails too. A non-empty error field fails the call even
// when a result is present. An absent or empty result gives empty output. The result key matches
// regardless of case, and a second JSON value after the first is ignored.
TEST(HTTPTool, CallbackAnswersBecomeOutputsOrFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the output, or the failure text when fails
    bool fails;
  };
  const std::vector<Case> cases{
      {200, R"({"result":"done"})", "done", false},
      {200, R"({"result":"done","error":""})", "done", false},
      {200, R"({"result":""})", "", false},
      {200, R"({})", "", false},
      {200, R"({"Result":"any case"})", "any case", false},
      {200, R"({"result":"first"} {"result":"second"})", "first", false},
      {500, "boom", "http_tool: weather returned 500: boom", true},
      {201, R"({"result":"created"})", R"(http_tool: weather returned 201: {"result":"created"})", true},
      {404, "", "http_tool: weather returned 404: ", true},
      {200, R"({"result":"partial","error":"no such city"})", "http_tool: weather: no such city", true},
  };
  // A new server per case keeps each case's handler and recorded requests separate.
  for (const auto& c : cases) {
    HTTPTestServer server(answer(c.status, c.body));
    auto out = NewHTTPTool("weather", "", nullptr, server.URL())->Execute(bg(), JSON::object());
    if (c.fails) {
      ASSERT_FALSE(out) << c.body;
      EXPECT_EQ(out.error().Text(), c.want) << c.body;
    } else {
      ASSERT_TRUE(out) << c.body << ": " << out.error().Text();
      EXPECT_EQ(*out, c.want) << c.body;
    }
  }
}

// Plain text, an empty body, an array, a numeric result, an object error and a bare string all
// fail to parse. The message must carry some detail after the prefix.
TEST(HTTPTool, AnswersThatAreNotTheCallbackShapeFailToParse) {
  for (std::string body : {"not json", "", R"(["result"])", R"({"result":5})", R"({"error":{"code":1}})", "\"text\""}) {
    HTTPTestServer server(answer(200, body));
    auto out = NewHTTPTool("weather", "", nullptr, server.URL())->Execute(bg(), JSON::object());
    ASSERT_FALSE(out) << body;
    EXPECT_TRUE(out.error().Text().starts_with("http_tool: parse response: ")) << out.error().Text();
    EXPECT_GT(out.error().Text().size(), std::string("http_tool: parse response: ").size());
  }
}

// The answer is read into memory whole, so its length is bounded: one of exactly the
// limit is read, one longer (announced, or streamed on and on) fails the call.
TEST(HTTPTool, AnswersLongerThanTheLimitFailTheCall) {
  // The two pieces are 11 and 2 characters long, so fill is kMaxCallbackAnswer less 13 and the
  // atTheLimit body is exactly the limit.
  const std::string head = R"({"result":")", tail = R"("})";
  const size_t fill = kMaxCallbackAnswer - head.size() - tail.size();
  const std::string tooLarge = fmt::format("http_tool: read response: http: response body too large (over {} bytes)",
                                           kMaxCallbackAnswer);
  struct Case {
    std::string name;
    HTTPTestServer::Handler handler;
    std::string failure;  // empty: the call succeeds
  };
  // The first two cases send whole bodies. The third streams up to 64 MiB until a write fails, so
  // the limit must also apply while reading.
  const std::vector<Case> cases{
      {"atTheLimit", answer(200, head + std::string(fill, 'x') + tail), ""},
      {"oneByteOver", answer(200, head + std::string(fill + 1, 'x') + tail), tooLarge},
      {"streamedWithoutLength",
       [&](const RecordedRequest&, Reply& r) {
         // Four times the limit at most, so that a reader without a limit ends too.
         r.Start(200, {{"Content-Type", "application/json"}});
         r.Write(head);
         for (int i = 0; i < 64 && r.Write(std::string(1 << 20, 'x')); i++) {
         }
         r.Write(tail);
         r.End();
       },
       tooLarge},
  };
  for (const auto& c : cases) {
    HTTPTestServer server(c.handler);
    auto out = NewHTTPTool("weather", "", nullptr, server.URL())->Execute(bg(), JSON::object());
    if (c.failure.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().Text().substr(0, 200);
      // At the limit the output is exactly the fill, the x characters between the quotes.
      EXPECT_EQ(out->size(), fill) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name << ": " << out->substr(0, 200);
      EXPECT_TRUE(out.error().Text() == c.failure) << c.name << ": " << out.error().Text().substr(0, 200);
    }
  }
}

// The server is destroyed at the end of the inner block, leaving a URL with no listener. The
// connection error is reported under call weather.
TEST(HTTPTool, AnUnreachableServiceFailsTheCall) {
  std::string url;
  {
    HTTPTestServer server;
    url = server.URL();
  }  // closed: nothing listens on its port now
  auto out = NewHTTPTool("weather", "", nullptr, url)->Execute(bg(), JSON::object());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Text().starts_with("http_tool: call weather: ")) << out.error().Text();
}

// A callback URL can only reach HTTP services: other schemes would have the client read
// local files or talk other protocols, and the answer would go to the model.
TEST(HTTPTool, OnlyHTTPCallbacksAreCalled) {
  // The server listens so that a request under any rejected scheme would show up among its
  // recorded requests.
  HTTPTestServer server(answer(200, R"({"result":"reached"})"));
  std::string hostPort = server.URL().substr(std::string("http://").size());
  struct Case {
    std::string base, scheme;
  };
  // A bare address parses with an empty scheme, or with localhost taken as the scheme. A relative
  // path has no scheme either.
  for (const auto& c : std::vector<Case>{{"file:///etc/passwd#", "file"},
                                         {"gopher://" + hostPort + "/_x", "gopher"},
                                         {"ftp://" + hostPort, "ftp"},
                                         {"dict://" + hostPort, "dict"},
                                         {hostPort, ""},
                                         {fmt::format("localhost:{}", server.Port()), "localhost"},
                                         {"/relative", ""}}) {
    auto out = NewHTTPTool("weather", "", nullptr, c.base)->Execute(bg(), JSON::object());
    ASSERT_FALSE(out) << c.base;
    // Each base is rejected with the quoted full URL and the scheme that was found.
    EXPECT_EQ(out.error().Text(), "http_tool: call weather: Post " + core::Quote(c.base + "/tools/weather") +
                                      ": unsupported protocol scheme " + core::Quote(c.scheme));
  }
  // None of the cases may reach the server.
  EXPECT_TRUE(server.Requests().empty());
}

// Control characters in the tool name or in the base make the URL fail to parse, so they never
// reach the request line or the headers.
TEST(HTTPTool, ControlCharactersCannotReachTheRequest) {
  HTTPTestServer server(answer(200, R"({"result":"reached"})"));
  for (auto [name, base] : std::vector<std::pair<std::string, std::string>>{
           {"weather HTTP/1.1\r\nX-Injected: 1\r\n\r\n", server.URL()},
           {"weather", server.URL() + "/a\nb"},
           {"weather\x7f", server.URL()}}) {
    auto out = NewHTTPTool(name, "", nullptr, base)->Execute(bg(), JSON::object());
    ASSERT_FALSE(out);
    // The parse message begins with parse and ends with the reason.
    EXPECT_TRUE(out.error().Text().starts_with("http_tool: create request: parse ")) << out.error().Text();
    EXPECT_TRUE(out.error().Text().ends_with(": invalid control character in URL")) << out.error().Text();
  }
  EXPECT_TRUE(server.Requests().empty());
}

// Cancelling the context while the server holds the request must end Execute with an error that Is
// Canceled. It must also close the connection, so the server sees it go.
TEST(HTTPTool, CancellingTheRunAbortsTheCall) {
  std::promise<bool> peerClosed;
  // The handler blocks until the client disconnects and reports through the promise whether that
  // was seen.
  HTTPTestServer server([&](const RecordedRequest&, Reply& r) { peerClosed.set_value(r.WaitPeerClosed()); });
  auto tool = NewHTTPTool("weather", "", nullptr, server.URL());
  auto [ctx, cancel] = core::WithCancel(bg());
  // Execute runs on another thread so that this one can cancel once the server has the request.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return tool->Execute(ctx, JSON::object()); });
  server.WaitRequest(1);
  cancel();
  auto out = call.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Text().starts_with("http_tool: call weather: ")) << out.error().Text();
  EXPECT_TRUE(out.error().Is(core::Canceled()));
  // The server saw the client close the connection.
  EXPECT_TRUE(peerClosed.get_future().get());
}

// The limit covers the whole call: a service that sends its headers and then stalls in
// the body is cut off too.
TEST(HTTPTool, TheTimeLimitCoversTheWholeCall) {
  struct Case {
    bool sendHeaders;
    std::string prefix;
  };
  // Without headers the limit strikes during the call. After headers and a partial body it strikes
  // while reading, so the error names that stage.
  for (const auto& c : {Case{false, "http_tool: call weather: "}, Case{true, "http_tool: read response: "}}) {
    HTTPTestServer server([&](const RecordedRequest&, Reply& r) {
      if (c.sendHeaders) {
        r.Start(200, {{"Content-Type", "application/json"}});
        r.Write(R"({"result":)");
      }
      r.WaitPeerClosed();
    });
    auto tool = NewHTTPTool("weather", "", nullptr, server.URL());
    // A 300 ms limit keeps the test short; the handler never finishes on its own.
    tool->Timeout = std::chrono::milliseconds(300);
    auto out = tool->Execute(bg(), JSON::object());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Text().starts_with(c.prefix)) << out.error().Text();
  }
}

// Sixteen concurrent Execute calls on one tool object must each get the answer for their own n.
TEST(HTTPTool, ConcurrentCallsOfOneToolGetTheirOwnAnswers) {
  HTTPTestServer server([](const RecordedRequest& req, Reply& r) {
    auto body = core::ParseFirst(req.Body).value();
    // The reply echoes the call's n, for example {"result":"n=3"} for the call with n set to 3.
    core::JSON answer{{"result", "n=" + core::Dump(body["args"]["n"])}};
    r.Send(200, core::Dump(answer), "application/json");
  });
  auto tool = NewHTTPTool("count", "", nullptr, server.URL());
  constexpr int kCalls = 16;
  std::vector<std::future<core::Result<std::string>>> calls;
  for (int i = 0; i < kCalls; i++)
    calls.push_back(std::async(std::launch::async, [&, i] { return tool->Execute(bg(), JSON{{"n", i}}); }));
  for (int i = 0; i < kCalls; i++) {
    auto out = calls[i].get();
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, fmt::format("n={}", i));
  }
  // Exactly one request is made per call.
  EXPECT_EQ(server.Requests().size(), size_t(kCalls));
}

}  // namespace
}  // namespace tools
