// GET /metrics after real runs: requests counted by route pattern (never the raw path),
// runs and tool calls by agent and tool (a tool the model made up is "unknown"), open
// streams and runs back at zero; and who may read the metrics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_server.h"
#include "handlers/recorder.h"
#include "metrics_endpoint.h"

namespace servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::StreamReply;

const std::string kHello = R"({"messages":[{"role":"user","content":"hello"}]})";

TEST(Metrics, AScrapeShowsRequestsRunsToolsAndStreamsByTheirLabels) {
  // An agent id of its own: the counters are the process's, shared by every test here.
  AgentServer s(nullptr, R"(
  metered:
    model: openai:gpt-test
    tools: [calculate]
)");
  s.model.Enqueue(StreamReply(OpenAIToolCallStream(
      {{"c1", "calculate", R"({"expression":"6*7"})"}, {"c2", "secret_user_supplied_name", R"({})"}})));
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"42"})));
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"streamed"})));
  ASSERT_EQ(s.Do("POST", "/agents/metered/invoke", kHello)->Status, 200);
  ASSERT_EQ(s.Do("POST", "/agents/metered/stream", kHello)->Status, 200);
  ASSERT_EQ(s.Do("GET", "/agents/nobody-has-this-agent")->Status, 404);

  auto m = s.Do("GET", "/metrics");
  ASSERT_EQ(m->Status, 200);
  EXPECT_THAT(m->Header("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
  const std::string& text = m->Body;
  EXPECT_THAT(text, HasSubstr(R"(varnd_http_requests_total{route="/agents/{agent_id}/invoke",status="200"})"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_http_requests_total{route="/agents/{agent_id}/stream",status="200"})"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_http_requests_total{route="/agents/{agent_id}",status="404"})"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_http_request_duration_seconds_count{route="/agents/{agent_id}/invoke"})"));
  EXPECT_THAT(text, HasSubstr("varnd_runs_started_total{agent=\"metered\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("varnd_runs_finished_total{agent=\"metered\",outcome=\"ok\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("varnd_run_duration_seconds_count{agent=\"metered\"} 2\n"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_tool_calls_total{outcome="ok",tool="calculate"})"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_tool_calls_total{outcome="error",tool="unknown"})"));
  EXPECT_THAT(text, HasSubstr("varnd_runs_in_progress 0\n"));
  EXPECT_THAT(text, HasSubstr("varnd_event_streams_open 0\n"));
  // No label carries what a caller or the model chose.
  EXPECT_THAT(text, Not(HasSubstr("nobody-has-this-agent")));
  EXPECT_THAT(text, Not(HasSubstr("secret_user_supplied_name")));
  EXPECT_THAT(text, Not(HasSubstr("/agents/metered")));
}

TEST(Metrics, OnlyLoopbackCallersAreAnsweredUnlessTheyAreOpen) {
  struct Case {
    std::string peer;
    bool open;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:5000", false, 200},
                                         {"10.0.0.7:5000", false, 403},
                                         {"10.0.0.7:5000", true, 200}}) {
    handlerstest::Recorder w;
    http::Request r;
    r.Method = "GET";
    r.Path = "/metrics";
    r.RemoteAddr = c.peer;
    server::MetricsEndpoint(c.open)(w, r);
    EXPECT_EQ(w.Status, c.status) << c.peer;
    if (c.status == 403) {
      EXPECT_EQ(w.Body, "{\"error\":\"metrics are served to loopback callers only\"}\n");
    }
  }
}

TEST(Metrics, LoopbackPeersAreKnownInEveryForm) {
  for (const auto& [peer, loopback] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1:80", true},
                                                                                 {"127.8.9.10:1", true},
                                                                                 {"::1:8000", true},
                                                                                 {"[::1]:8000", true},
                                                                                 {"::ffff:127.0.0.1:5", true},
                                                                                 {"10.0.0.1:5", false},
                                                                                 {"::ffff:10.0.0.1:5", false},
                                                                                 {"fe80::1:5", false},
                                                                                 {"128.0.0.1:5", false},
                                                                                 {"", false}})
    EXPECT_EQ(server::IsLoopbackPeer(peer), loopback) << peer;
}

}  // namespace
}  // namespace servertest
