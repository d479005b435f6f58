/*
 * Tests the built-in tools: the calculate evaluator against a table of expressions, the tool list
 * and JSON schemas that newBuiltinTools offers with and without a search key, the argument checks,
 * the date formatter under fixed time zones, and the internet_search tool against a local
 * HTTPTestServer. The search tests point the tool's base URL at that server and script its reply
 * through Answer or SetHandler. They then check both the text the tool returns and the request the
 * server recorded. In every case shown, a problem comes back as output text starting with Error
 * rather than as a failed call.
 */
#include "tools/builtin.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/http_test_server.h"

namespace tools {
namespace {

using core::JSON;

// Each expression is evaluated on its own and compared with the exact text. The rows pin down the
// accepted forms: one binary operator between two numbers, an optional sign on either operand, or
// sqrt of a bare number. Anything longer, such as "2*3+4" or "sqrt(16)+1", is rejected whole.
TEST(Calculate, Table) {
  // Numbers print in shortest round-trip form, plain up to six integer digits and in exponent form
  // after that: "1e5" gives "100000", but "1000000" gives "1e+06". Small values switch below
  // 0.0001, so "0.00001" gives "1e-05". Division by zero in any form is an error, while "5%0" and
  // "sqrt(-1)" give NaN. A product past the largest double prints "+Inf", but a literal out of
  // range ("1e400") fails to parse. In "-7%3" the remainder keeps the dividend's sign.
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"2+2", "4"},
      {"10/4", "2.5"},
      {"2^10", "1024"},
      {"2^20", "1.048576e+06"},
      {"7%3", "1"},
      {"-7%3", "-1"},
      {"0.1+0.2", "0.30000000000000004"},
      {"3 - -2", "5"},
      {"-5", "-5"},
      {"  42  ", "42"},
      {"\xC2\xA0\t42\xE3\x80\x80", "42"},
      {"1e-3*2", "0.002"},
      {"2*3+4", "Error: could not evaluate expression: 2*3+4"},
      {"1/0", "Error: division by zero"},
      {"1/-0", "Error: division by zero"},
      {"0/0", "Error: division by zero"},
      {"5%0", "NaN"},
      {"sqrt(16)", "4"},
      {"sqrt(2)", "1.4142135623730951"},
      {"sqrt(-1)", "NaN"},
      {"sqrt( 16 )", "Error: invalid number in sqrt"},
      {"sqrt()", "Error: invalid number in sqrt"},
      {"SQRT(16)", "Error: could not evaluate expression: SQRT(16)"},
      {"sqrt(16)+1", "Error: could not evaluate expression: sqrt(16)+1"},
      {"1e308*10", "+Inf"},
      {"1e400", "Error: could not evaluate expression: 1e400"},
      {"1e-400", "0"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.5e-05", "1.5e-05"},
      {"123456789", "1.23456789e+08"},
      {"-0", "-0"},
      {"inf", "+Inf"},
      {"-Infinity", "-Inf"},
      {"NaN", "NaN"},
      {"+nan", "Error: could not evaluate expression: +nan"},
      {".5+1.", "1.5"},
      {"0x10", "Error: could not evaluate expression: 0x10"},
      {"1_000", "Error: could not evaluate expression: 1_000"},
      {"1e5", "100000"},
      {"2 ^ 0.5", "1.4142135623730951"},
      {"abc", "Error: could not evaluate expression: abc"},
      {"+", "Error: could not evaluate expression: +"},
  };
  // The expression is streamed with each failure so that the failing row is named.
  for (const Case& c : cases) EXPECT_EQ(calculate(c.expr), c.want) << c.expr;
}

// Looks a tool up by its Name and returns nullptr when no tool has that name.
agent::ToolPtr Find(const std::vector<agent::ToolPtr>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t->Name() == name) return t;
  return nullptr;
}

// Runs a tool with the background context and returns its output text. A failed call is itself a
// test failure, since the built-in tools report problems inside the text. It then yields an empty
// string.
std::string Exec(const agent::ToolPtr& tool, const JSON& args) {
  core::Result<std::string> out = tool->Execute(core::Context::Background(), args);
  EXPECT_TRUE(out) << "built-in tools never fail as calls";
  return out ? *out : "";
}

// With an empty search key only calculate and current_datetime are offered, in that order. The
// expected schema strings list object keys in sorted order.
TEST(BuiltinTools, ListAndSchemas) {
  std::vector<agent::ToolPtr> tools = newBuiltinTools("");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->Name(), "calculate");
  EXPECT_EQ(tools[1]->Name(), "current_datetime");
  EXPECT_EQ(tools[0]->Description(),
            "Evaluate a mathematical expression. Supports basic arithmetic (+, -, *, /, ^, %, sqrt).");
  EXPECT_EQ(core::Dump(tools[0]->Parameters()),
            R"({"properties":{"expression":{"description":"Mathematical expression to evaluate","type":"string"}},)"
            R"("required":["expression"],"type":"object"})");
  EXPECT_EQ(tools[1]->Description(), "Get the current date and time in UTC and local timezone.");
  EXPECT_EQ(core::Dump(tools[1]->Parameters()), R"({"properties":{},"type":"object"})");

  // A non-empty key adds internet_search in first place, giving three tools.
  tools = newBuiltinTools("key");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->Name(), "internet_search");
  EXPECT_EQ(tools[0]->Description(),
            "Search the internet for information. Returns relevant search results with snippets.");
  EXPECT_EQ(core::Dump(tools[0]->Parameters()),
            R"({"properties":{"query":{"description":"Search query","type":"string"}},"required":["query"],)"
            R"("type":"object"})");
}

TEST(BuiltinTools, ArgumentChecks) {
  // The search base points at port 1, where nothing is expected to answer. Each bad case still
  // gets the fixed message, so the argument checks run before any request is made.
  std::vector<agent::ToolPtr> tools = newBuiltinTools("key", "http://127.0.0.1:1");
  agent::ToolPtr calc = Find(tools, "calculate"), search = Find(tools, "internet_search");
  EXPECT_EQ(Exec(calc, JSON{{"expression", "6*7"}}), "42");
  // A missing key, a non-string value, an empty string and a null argument value are all treated
  // alike.
  for (const JSON& bad : {JSON::object(), JSON{{"expression", 5}}, JSON{{"expression", ""}}, JSON()})
    EXPECT_EQ(Exec(calc, bad), "Error: expression is required") << core::Dump(bad);
  for (const JSON& bad : {JSON::object(), JSON{{"query", 5}}, JSON{{"query", ""}}})
    EXPECT_EQ(Exec(search, bad), "Error: query is required") << core::Dump(bad);
}

// currentDatetime takes the instant as an argument, so its output can be checked exactly once TZ
// is fixed.
TEST(BuiltinTools, CurrentDatetime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX TZ offsets count westward, so IST-5:30 is five and a half hours ahead of UTC. tzset
  // makes the C library reread TZ before the next local-time conversion.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  // The instant is 999 ms past a whole second. The expected text has no fraction, so the
  // milliseconds are dropped rather than rounded up.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(999);
  EXPECT_EQ(currentDatetime(at), "UTC: 2023-11-14T22:13:20Z\nLocal: 2023-11-15T03:43:20+05:30");
  // With a zero offset the local line ends in Z, like the UTC line, rather than in +00:00.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(currentDatetime(at), "UTC: 2023-11-14T22:13:20Z\nLocal: 2023-11-14T22:13:20Z");
  // TZ is put back as it was, or removed if it was unset, so later tests in the process see the
  // original zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  // Through the tool itself the time is the current one, so only the shape of the two lines is
  // checked.
  std::string out = Exec(Find(newBuiltinTools(""), "current_datetime"), JSON::object());
  EXPECT_TRUE(out.starts_with("UTC: ")) << out;
  EXPECT_NE(out.find("\nLocal: "), std::string::npos) << out;
}

// The fixture owns one HTTPTestServer per test. Each test swaps the handler as it goes, so several
// replies can be tried against the same server.
class SearchTest : public ::testing::Test {
 protected:
  // Builds a fresh tool set whose search base is the server URL with a trailing slash; the
  // recorded path is still expected to be /search.
  std::string Search(const std::string& query) {
    return Exec(Find(newBuiltinTools("secret-key", server.URL() + "/"), "internet_search"), JSON{{"query", query}});
  }
  // Every later request gets this status and body, with a JSON content type, until the next Answer
  // or SetHandler call.
  void Answer(int status, std::string body) {
    server.SetHandler([status, body](const testsupport::RecordedRequest&, testsupport::Reply& reply) {
      reply.Send(status, body, "application/json");
    });
  }
  testsupport::HTTPTestServer server;
};

// Result fields match regardless of case ("Title", "URL"). An empty content still gets its
// indented line, and each source ends with a blank line.
TEST_F(SearchTest, PostsTheQueryAndFormatsTheAnswer) {
  Answer(200, R"({"answer":"Paris.","query":"q","results":[{"title":"City","url":"https://x.test/a","content":"About Paris","score":0.9},)"
              R"({"Title":"Two","URL":"https://x.test/b","content":""}]})");
  EXPECT_EQ(Search("capital of france?"),
            "Answer: Paris.\n\nSources:\n- [City](https://x.test/a)\n  About Paris\n\n- [Two](https://x.test/b)\n  \n\n");
  // Takes the first request the server recorded.
  testsupport::RecordedRequest req = server.WaitRequest(1);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/search");
  EXPECT_EQ(req.HeaderValue("Content-Type"), "application/json");
  // The body carries the key, the query and fixed options: answer included, five results, basic
  // depth. Its keys are in sorted order.
  EXPECT_EQ(req.Body,
            R"({"api_key":"secret-key","include_answer":true,"max_results":5,"query":"capital of france?",)"
            R"("search_depth":"basic"})");
}

// Without an answer the Answer line and its blank line are left out. An empty answer counts as
// none, and with no results only the Sources heading remains.
TEST_F(SearchTest, WithoutAnswerOrResults) {
  Answer(200, R"({"results":[{"title":"T","url":"u","content":"c"}]})");
  EXPECT_EQ(Search("q"), "Sources:\n- [T](u)\n  c\n\n");
  Answer(200, R"({"answer":"","results":[]})");
  EXPECT_EQ(Search("q"), "Sources:\n");
}

// Each of these still succeeds as a call, with text beginning with Error. A non-200 status quotes
// the body. A body that does not decode, or has a number where a string field is expected, is
// reported as a parse error.
TEST_F(SearchTest, Failures) {
  Answer(401, "Unauthorized");
  EXPECT_EQ(Search("q"), "Error: search API returned 401: Unauthorized");
  Answer(200, "not json");
  // The message runs Search again, so a failing check costs a second request.
  EXPECT_TRUE(Search("q").starts_with("Error parsing search results: ")) << Search("q");
  Answer(200, R"({"answer":7})");
  EXPECT_EQ(Search("q"), R"(Error parsing search results: json: cannot read number into field "answer" of type string)");
  Answer(200, R"({"results":[{"title":1}]})");
  EXPECT_EQ(Search("q"), R"(Error parsing search results: json: cannot read number into field "title" of type string)");

  std::string url = server.URL();
  // After Close the saved URL refers to a port with no listener, so the request itself fails.
  server.Close();
  std::string out = Exec(Find(newBuiltinTools("k", url), "internet_search"), JSON{{"query", "q"}});
  EXPECT_TRUE(out.starts_with("Error: search request failed: ")) << out;
}

// The answer is read into memory whole, so its length is bounded like a tool callback's.
TEST_F(SearchTest, AnswersLongerThanTheLimitAreAnError) {
  // The two pieces are 11 and 2 characters long, so fill is the limit less 13 and the first answer
  // body is exactly kMaxSearchAnswer bytes.
  const std::string head = R"({"answer":")", tail = R"("})";
  const size_t fill = kMaxSearchAnswer - head.size() - tail.size();
  const std::string tooLarge =
      fmt::format("Error: search request failed: http: response body too large (over {} bytes)", kMaxSearchAnswer);
  Answer(200, head + std::string(fill, 'x') + tail);
  std::string out = Search("q");
  EXPECT_TRUE(out == "Answer: " + std::string(fill, 'x') + "\n\nSources:\n") << out.substr(0, 200);
  // One more x puts the body one byte over the limit. The search then fails with the limit in the
  // text.
  Answer(200, head + std::string(fill + 1, 'x') + tail);
  out = Search("q");
  EXPECT_TRUE(out == tooLarge) << out.substr(0, 200);
  // This handler streams the body without announcing a length, so the limit has to be enforced
  // while reading.
  server.SetHandler([&](const testsupport::RecordedRequest&, testsupport::Reply& r) {
    // Four times the limit at most, so that a reader without a limit ends too.
    r.Start(200, {{"Content-Type", "application/json"}});
    r.Write(head);
    // Up to 64 writes of one MiB each. The loop stops early once a Write reports failure, so the
    // handler can finish after the client stops reading.
    for (int i = 0; i < 64 && r.Write(std::string(1 << 20, 'x')); i++) {
    }
    r.Write(tail);
    r.End();
  });
  out = Search("q");
  EXPECT_TRUE(out == tooLarge) << out.substr(0, 200);
}

// A service that stalls, before its answer or inside it, is given up at the time limit.
TEST_F(SearchTest, TheSearchHasATimeLimit) {
  // The default limit is 30 seconds. The call below passes 300 ms explicitly so that the test runs
  // quickly.
  EXPECT_EQ(kSearchTimeout, std::chrono::seconds(30));
  // Only a guard: a search without a limit of its own fails here instead of hanging.
  auto [guard, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  // First the service never answers at all; then it sends headers and the start of a body, and
  // stalls. Both must end by the time limit.
  for (bool sendHeaders : {false, true}) {
    server.SetHandler([sendHeaders](const testsupport::RecordedRequest&, testsupport::Reply& r) {
      if (sendHeaders) {
        r.Start(200, {{"Content-Type", "application/json"}});
        r.Write(R"({"answer":)");
      }
      r.WaitPeerClosed();
    });
    // The handler blocks until the client goes away, so only the client's own limit can end the
    // call.
    std::string out = tavilySearch(guard, "k", "q", server.URL(), std::chrono::milliseconds(300));
    EXPECT_TRUE(out.starts_with("Error: search request failed: ")) << out;
    EXPECT_NE(out.find("Client.Timeout"), std::string::npos) << out;  // the search's own limit, not the guard
  }
  cancel();
}

// Cancelling the run's context while the request is outstanding ends the search with a context
// error in the text, not with a failed call.
TEST_F(SearchTest, CancelledRunEndsTheSearch) {
  server.SetHandler([](const testsupport::RecordedRequest&, testsupport::Reply& reply) { reply.WaitPeerClosed(); });
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  agent::ToolPtr search = Find(newBuiltinTools("k", server.URL()), "internet_search");
  // The canceller waits until the server has seen the request, so the cancel lands while the tool
  // is waiting for the answer rather than before it connects.
  std::thread canceller([&, cancel = cancel] {
    server.WaitRequest(1);
    cancel();
  });
  core::Result<std::string> out = search->Execute(ctx, JSON{{"query", "q"}});
  canceller.join();
  ASSERT_TRUE(out);
  // The message names the method and the full URL, then the cause.
  EXPECT_EQ(*out, "Error: search request failed: Post \"" + server.URL() + "/search\": context canceled");
}

}  // namespace
}  // namespace tools
