// One run seen from every side at once: a provider that refuses the first try (429 with
// Retry-After) and then answers with token usage, a caller with a traceparent, usage
// shown in the trace, the spans at a stand-in collector, and the model metrics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_server.h"
#include "support/otlp_collector.h"

namespace servertest {
namespace {

using ::testing::HasSubstr;
using testsupport::StreamReply;

const std::string kCallerTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kCallerSpan = "00f067aa0ba902b7";

const testsupport::CollectedSpan* named(const std::vector<testsupport::CollectedSpan>& spans, const std::string& name) {
  for (const auto& s : spans)
    if (s.Name == name) return &s;
  return nullptr;
}

TEST(Observability, ARetriedRunShowsItsUsageInTheTraceTheCollectorAndTheMetrics) {
  testsupport::OTLPCollector collector;
  config::AppConfig exportCfg;
  exportCfg.OTLPEndpoint = collector.Endpoint();
  exportCfg.OTLPServiceName = "varnd-test";
  auto settings = server::TraceExportSettings(exportCfg);
  ASSERT_TRUE(settings && *settings);
  (*settings)->BatchDelay = std::chrono::milliseconds(10);
  server::AppOptions options = NoStatic();
  options.TraceExporter = tracing::NewOTLPExporter(std::move(**settings));

  AgentServer s(
      [](config::AppConfig& c) {
        c.TraceUsage = true;
        c.Providers.StreamUsage = true;
        c.Providers.MaxRetries = 1;
      },
      R"(
  priced:
    model: openai:gpt-usage
    pricing: {gpt-usage: {input_per_mtok: 1000000, output_per_mtok: 2000000}}
)",
      std::move(options));
  s.model.Enqueue(testsupport::RetryAfterReply(429, "0"));
  s.model.Enqueue(StreamReply(testsupport::OpenAIDelta({{"content", "Hi"}}) + testsupport::OpenAIDelta({}, "stop") +
                              testsupport::OpenAIUsage(12, 3) + testsupport::OpenAIDone()));

  auto r = servertest::Do(s.server->Port(), "POST", "/agents/priced/invoke",
                          R"({"messages":[{"role":"user","content":"hello"}]})",
                          "traceparent: 00-" + kCallerTrace + "-" + kCallerSpan + "-01\r\n");
  ASSERT_EQ(r->Status, 200) << r->Body;
  core::JSON reply = Body(*r);
  EXPECT_EQ(reply["response"], "Hi");
  EXPECT_FALSE(reply.contains("usage")) << "the reply never changes";
  EXPECT_EQ(core::JSON::parse(s.model.Requests().at(1).Body)["stream_options"], (core::JSON{{"include_usage", true}}));

  // The trace: both tries as detail spans, the answer's usage and cost, the run's total.
  core::JSON trace = Body(*s.Do("GET", "/agents/traces/" + reply["trace_id"].get<std::string>()));
  int tries = 0;
  for (const auto& span : trace["spans"]) {
    if (span["name"] == "llm.try") ++tries;
    if (span["name"] == "llm.call") {
      EXPECT_EQ(span["metadata"]["input_tokens"], 12);
      EXPECT_EQ(span["metadata"]["output_tokens"], 3);
    }
  }
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(trace["usage"]["input_tokens"], 12);
  EXPECT_EQ(trace["cost_usd"], 18.0);

  // The collector: the run joins the caller's trace, the model call hangs below it.
  auto spans = collector.WaitSpans(2);
  const auto* root = named(spans, "agent.run");
  const auto* call = named(spans, "llm.call");
  ASSERT_TRUE(root && call);
  EXPECT_EQ(root->ServiceName, "varnd-test");
  EXPECT_EQ(root->TraceID, kCallerTrace);
  EXPECT_EQ(root->ParentSpanID, kCallerSpan);
  EXPECT_EQ(call->ParentSpanID, root->SpanID);
  EXPECT_EQ(call->Attributes["gen_ai.system"], (core::JSON{{"stringValue", "openai"}}));
  EXPECT_EQ(call->Attributes["gen_ai.usage.input_tokens"], (core::JSON{{"intValue", "12"}}));

  const std::string text = s.Do("GET", "/metrics")->Body;
  EXPECT_THAT(text, HasSubstr(R"(varnd_model_calls_total{model="gpt-usage",outcome="error",provider="openai"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_model_calls_total{model="gpt-usage",outcome="ok",provider="openai"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_model_input_tokens_total{model="gpt-usage",provider="openai"} 12)"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_model_output_tokens_total{model="gpt-usage",provider="openai"} 3)"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_model_retries_total{provider="openai"})"));
  EXPECT_THAT(text, HasSubstr(R"(varnd_model_time_to_first_token_seconds_count{model="gpt-usage",provider="openai"})"));
}

TEST(Observability, WithoutTheSettingsTheTraceAndTheRequestStayAsTheyWere) {
  AgentServer s;
  s.model.Enqueue(StreamReply(testsupport::OpenAIDelta({{"content", "Hi"}}) + testsupport::OpenAIDelta({}, "stop") +
                              testsupport::OpenAIUsage(12, 3) + testsupport::OpenAIDone()));
  auto r = s.Do("POST", "/agents/chat/invoke", R"({"messages":[{"role":"user","content":"hello"}]})");
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_FALSE(core::JSON::parse(s.model.Requests().at(0).Body).contains("stream_options"));
  const std::string trace = s.Do("GET", "/agents/traces/" + Body(*r)["trace_id"].get<std::string>())->Body;
  EXPECT_THAT(trace, ::testing::Not(HasSubstr("tokens")));
  EXPECT_THAT(trace, ::testing::Not(HasSubstr("llm.try")));
}

}  // namespace
}  // namespace servertest
