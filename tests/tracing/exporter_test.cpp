// The OTLP exporter against a stand-in collector on a loopback socket: the span tree it
// sends, joining a caller's trace, and that a slow, stuck or missing collector never
// holds up Export.

#include "tracing/exporter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "support/otlp_collector.h"
#include "tracing/hook.h"
#include "tracing/otlp.h"
#include "tracing/trace.h"

namespace tracing {
namespace {

using testsupport::CollectedSpan;
using testsupport::OTLPCollector;

// A counter of the process's metrics, as GET /metrics would show it.
double Counter(const std::string& name) {
  // Scans the metrics text for a line starting with the name and a space, and parses the number
  // after it. Tests compare differences, because these counters are shared by the whole process.
  std::istringstream text(metrics::Text());
  for (std::string line; std::getline(text, line);)
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  // A missing metric fails the test, but 0 is returned so that the caller can go on.
  ADD_FAILURE() << name << " not in the metrics";
  return 0;
}
double Exported() { return Counter("varnd_trace_spans_exported_total"); }
double Dropped() { return Counter("varnd_trace_spans_dropped_total"); }

// Builds a token usage with only input and output set.
llm::TokenUsage Tokens(int64_t in, int64_t out) {
  llm::TokenUsage u;
  u.Input = in;
  u.Output = out;
  return u;
}

// A finished run: one model call with one try inside, one failing tool call, an event
// (not exported). Exports as 4 spans. With small set, only the model call without a try:
// 2 spans.
TracePtr FinishedRun(bool small = false) {
  // The agent, thread, model string and method given here reappear as attributes of the root span
  // below.
  TracePtr t = NewTrace("agent1", "thread1", "openai:gpt-4o", "invoke", 2);
  t->User = "alice";
  core::Context ctx = WithTrace(core::Context::Background(), t);
  // The cost check below expects 100 input and 20 output tokens at these prices to cost (100 × 2 +
  // 20 × 8) / 1e6 = 0.00036.
  auto hook = NewTracingHook({{"gpt-4o", {2, 8}}});
  // An event, which the exporter leaves out of the spans.
  t->RecordEvent("llm.input", core::JSON{{"iteration", 1}});
  (void)hook->WrapModelCall(ctx, {agent::Human("hi")}, [&](const core::Context& c, const agent::Messages&) {
    // The try is started on the trace found in the callback's context, which is what puts it under
    // llm.call in the export.
    if (!small)
      agent::TraceFromContext(c)
          ->StartSpan("llm.try")
          ->MarkDetail()
          .Set("provider", "openai")
          .Set("model", "gpt-4o")
          .Set("attempt", 1)
          .Set("outcome", "error")
          .Set("status", 429)
          .End();
    llm::Response r;
    r.Content = "answer";
    r.ToolCalls = {{"c1", "ls", core::JSON::object()}};
    r.Usage = Tokens(100, 20);
    r.Provider = "openai";
    r.Model = "gpt-4o";
    return agent::ModelCallResult(std::move(r));
  });
  // The tool result's last field, no such dir, becomes the error status message of tool.call.
  if (!small)
    (void)hook->WrapToolCall(
        ctx, agent::ToolCall{"c1", "ls", core::JSON::object(), ""},
        [](const core::Context&, const agent::ToolCall& call) {
          return agent::ToolCallResultOpt(agent::ToolResult{call.ID, call.Name, "", "no such dir"});
        });
  // Finish closes the root so that the run can be exported.
  t->Finish();
  return t;
}

// Settings aimed at the given URL, with one extra header whose value contains a space.
OTLPSettings SettingsFor(const std::string& url) {
  OTLPSettings s;
  s.URL = url;
  s.Headers = {{"X-Api-Key", "k 1"}};
  // Nothing goes before Shutdown unless a batch fills.
  s.BatchDelay = std::chrono::hours(1);
  return s;
}

// Keys spans by name. A later span with the same name overwrites an earlier one.
std::map<std::string, CollectedSpan> ByName(const std::vector<CollectedSpan>& spans) {
  std::map<std::string, CollectedSpan> out;
  for (const CollectedSpan& s : spans) out[s.Name] = s;
  return out;
}

// OTLP JSON attribute values: strings under stringValue, and integers as decimal strings under
// intValue.
core::JSON Str(const std::string& s) { return core::JSON{{"stringValue", s}}; }
core::JSON Int(int64_t n) { return core::JSON{{"intValue", std::to_string(n)}}; }

// Exports one run and checks the four spans as the collector decoded them, then the request
// itself.
TEST(OTLPExporter, SendsTheRunAsATreeOfSpans) {
  OTLPCollector collector;
  TracePtr t = FinishedRun();
  // The counter is read before the export, and the increase is expected to be 4.
  const double exported = Exported();
  auto exporter = NewOTLPExporter(SettingsFor(collector.TracesURL()));
  exporter->Export(t);
  ASSERT_TRUE(exporter->Shutdown(core::Context::Background()));

  std::vector<CollectedSpan> spans = collector.Spans();
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(Exported() - exported, 4);
  auto by = ByName(spans);
  const CollectedSpan &root = by["agent.run"], &call = by["llm.call"], &tool = by["tool.call"], &try1 = by["llm.try"];
  for (const CollectedSpan& s : spans) {
    EXPECT_EQ(s.ServiceName, "varnd");
    EXPECT_EQ(s.ScopeName, "varnd");
    EXPECT_EQ(s.TraceID, t->TraceID) << "without a caller the trace keeps its own id";
    // Span ids are 16 lowercase hex characters.
    EXPECT_EQ(s.SpanID.size(), 16u);
    EXPECT_EQ(s.SpanID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_LE(std::stoll(s.StartTimeUnixNano), std::stoll(s.EndTimeUnixNano)) << s.Name;
  }
  EXPECT_EQ(root.ParentSpanID, "");
  EXPECT_EQ(root.Kind, kSpanKindServer);
  EXPECT_EQ(root.StatusCode, 1);
  // The root carries the run's identity and the model string. Its input tokens are the run's total
  // of 100.
  EXPECT_EQ(root.Attributes["varnd.trace_id"], Str(t->TraceID));
  EXPECT_EQ(root.Attributes["varnd.agent_id"], Str("agent1"));
  EXPECT_EQ(root.Attributes["varnd.thread_id"], Str("thread1"));
  EXPECT_EQ(root.Attributes["varnd.method"], Str("invoke"));
  EXPECT_EQ(root.Attributes["gen_ai.request.model"], Str("openai:gpt-4o"));
  EXPECT_EQ(root.Attributes["gen_ai.usage.input_tokens"], Int(100));

  EXPECT_EQ(call.ParentSpanID, root.SpanID);
  EXPECT_EQ(call.Kind, kSpanKindInternal);
  EXPECT_EQ(call.Attributes["gen_ai.system"], Str("openai"));
  EXPECT_EQ(call.Attributes["gen_ai.request.model"], Str("openai:gpt-4o"));
  EXPECT_EQ(call.Attributes["gen_ai.response.model"], Str("gpt-4o"));
  EXPECT_EQ(call.Attributes["gen_ai.usage.input_tokens"], Int(100));
  EXPECT_EQ(call.Attributes["gen_ai.usage.output_tokens"], Int(20));
  // Cost is (100 × 2 + 20 × 8) / 1e6 = 0.00036, carried as a doubleValue.
  EXPECT_DOUBLE_EQ(call.Attributes["varnd.cost_usd"]["doubleValue"].get<double>(), (100 * 2 + 20 * 8) / 1e6);

  EXPECT_EQ(try1.ParentSpanID, call.SpanID) << "a try sits under the call that holds it";
  EXPECT_EQ(try1.Attributes["varnd.attempt"], Int(1));
  EXPECT_EQ(try1.Attributes["http.response.status_code"], Int(429));
  // Status code 2 is the OTLP error code, with the try's outcome as its message; the root's code 1
  // is OK.
  EXPECT_EQ(try1.StatusCode, 2);
  EXPECT_EQ(try1.StatusMessage, "error");

  EXPECT_EQ(tool.ParentSpanID, root.SpanID);
  EXPECT_EQ(tool.Attributes["gen_ai.tool.name"], Str("ls"));
  EXPECT_EQ(tool.Attributes["gen_ai.tool.call.id"], Str("c1"));
  EXPECT_EQ(tool.StatusCode, 2);
  EXPECT_EQ(tool.StatusMessage, "no such dir");

  // Headers from the settings are sent on the request as given.
  testsupport::RecordedRequest req = collector.WaitRequest(1);
  EXPECT_EQ(req.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(req.HeaderValue("X-Api-Key"), "k 1");
  EXPECT_EQ(req.Body.find("alice"), std::string::npos) << "the user's name never leaves";
}

// With a remote parent, every span takes the caller's trace id and the root hangs under the
// caller's span. The run's own id survives as an attribute, and the trace object itself is left
// unchanged.
TEST(OTLPExporter, JoinsTheCallersTrace) {
  OTLPCollector collector;
  TracePtr t = FinishedRun();
  t->Error = "LLM call: boom";
  // A W3C traceparent value made of version, trace id, parent span id and flags.
  t->RemoteParent = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(t->RemoteParent);
  const std::string ownID = t->TraceID;
  auto exporter = NewOTLPExporter(SettingsFor(collector.TracesURL()));
  exporter->Export(t);
  ASSERT_TRUE(exporter->Shutdown(core::Context::Background()));

  auto by = ByName(collector.Spans());
  ASSERT_EQ(by.size(), 4u);
  for (const auto& [name, s] : by) EXPECT_EQ(s.TraceID, "4bf92f3577b34da6a3ce929d0e0e4736") << name;
  EXPECT_EQ(by["agent.run"].ParentSpanID, "00f067aa0ba902b7");
  EXPECT_EQ(by["llm.call"].ParentSpanID, by["agent.run"].SpanID);
  EXPECT_EQ(by["agent.run"].Attributes["varnd.trace_id"], Str(ownID));
  // Setting Error on the trace turns the root's status into an error carrying that text.
  EXPECT_EQ(by["agent.run"].StatusCode, 2);
  EXPECT_EQ(by["agent.run"].StatusMessage, "LLM call: boom");
  EXPECT_EQ(t->TraceID, ownID);
}

// With MaxBatchSpans 3, three runs of 4 spans (12 in all) must go out in requests of at most 3
// spans each. The one-hour BatchDelay means only full batches are sent before Shutdown flushes the
// rest.
TEST(OTLPExporter, SendsFullBatchesAndShutdownFlushesTheRest) {
  OTLPCollector collector;
  OTLPSettings s = SettingsFor(collector.TracesURL());
  s.MaxBatchSpans = 3;
  s.ServiceName = "svc";
  auto exporter = NewOTLPExporter(s);
  for (int i = 0; i < 3; ++i) exporter->Export(FinishedRun());
  ASSERT_TRUE(exporter->Shutdown(core::Context::Background()));
  std::vector<CollectedSpan> spans = collector.Spans();
  EXPECT_EQ(spans.size(), 12u);
  for (const auto& req : collector.Requests()) {
    auto body = core::ParseWhole(req.Body);
    ASSERT_TRUE(body);
    EXPECT_LE((*body)["resourceSpans"][0]["scopeSpans"][0]["spans"].size(), 3u);
  }
  // ServiceName from the settings replaces the default.
  EXPECT_EQ(spans[0].ServiceName, "svc");

  // After Shutdown, Export still returns, but each span of the run counts as dropped.
  const double dropped = Dropped();
  exporter->Export(FinishedRun());
  EXPECT_EQ(Dropped() - dropped, 4) << "after Shutdown spans are dropped";
}

// A collector that never answers must not block Export. With batches of 2 and a queue of 4, the
// first run's 2 spans are in flight. The next three runs offer 6 spans: 4 fit in the queue and 2
// are dropped.
TEST(OTLPExporter, StuckCollectorNeverHoldsUpExport) {
  OTLPCollector collector;
  collector.HoldReplies();
  OTLPSettings s = SettingsFor(collector.TracesURL());
  s.MaxBatchSpans = 2;
  s.MaxQueuedSpans = 4;
  auto exporter = NewOTLPExporter(s);
  const double dropped = Dropped(), exported = Exported();

  exporter->Export(FinishedRun(true));  // a full batch: sent at once, and the collector sits on it
  // Waiting for the first request makes sure the in-flight batch has left the queue before more
  // spans are added.
  collector.WaitRequest(1);
  for (int i = 0; i < 3; ++i) exporter->Export(FinishedRun(true));  // returns though the collector is stuck
  EXPECT_EQ(Dropped() - dropped, 2) << "6 spans for a queue of 4";

  // Once the collector is released, the 2 spans in flight and the 4 queued are delivered, 6 in
  // total.
  collector.Release();
  ASSERT_TRUE(exporter->Shutdown(core::Context::Background()));
  EXPECT_EQ(collector.Spans().size(), 6u);
  EXPECT_EQ(Exported() - exported, 6);
  EXPECT_NE(metrics::Text().find("varnd_trace_spans_dropped_total"), std::string::npos);
}

// Shutdown with an already cancelled context returns Canceled instead of waiting for a collector
// that never replies. Everything not sent counts as dropped.
TEST(OTLPExporter, ShutdownGivesUpWhenItsContextEnds) {
  OTLPCollector collector;
  collector.HoldReplies();  // and never lets go
  OTLPSettings s = SettingsFor(collector.TracesURL());
  s.MaxBatchSpans = 2;
  auto exporter = NewOTLPExporter(s);
  const double dropped = Dropped();
  exporter->Export(FinishedRun(true));
  collector.WaitRequest(1);
  exporter->Export(FinishedRun(true));

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  core::Result<> r = exporter->Shutdown(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Canceled())) << r.error().Text();
  EXPECT_EQ(Dropped() - dropped, 4) << "the batch in flight and the one queued";
}

// Binding to port 0 on loopback lets the kernel pick a free port. Reading it back and then closing
// the socket leaves a port with no listener.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from the zero initialisation, which asks for any free port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(addr.sin_port);
}

// With nothing listening, the batch fails. Shutdown reports how many spans were not sent, and none
// count as exported.
TEST(OTLPExporter, UnreachableCollectorDropsAndCounts) {
  OTLPSettings s = SettingsFor("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/traces");
  auto exporter = NewOTLPExporter(s);
  const double dropped = Dropped(), exported = Exported();
  exporter->Export(FinishedRun());
  core::Result<> r = exporter->Shutdown(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "trace export: 4 spans not sent");
  EXPECT_EQ(Dropped() - dropped, 4);
  EXPECT_EQ(Exported() - exported, 0);
}

// A 503 means the batch arrived but was refused, so its 2 spans count as dropped and Shutdown
// fails.
TEST(OTLPExporter, RefusedBatchIsDropped) {
  OTLPCollector collector;
  collector.SetStatus(503);
  auto exporter = NewOTLPExporter(SettingsFor(collector.TracesURL()));
  const double dropped = Dropped();
  exporter->Export(FinishedRun(true));
  EXPECT_FALSE(exporter->Shutdown(core::Context::Background()));
  EXPECT_EQ(Dropped() - dropped, 2);
  EXPECT_EQ(collector.Spans().size(), 2u) << "it did arrive, but was refused";
}

TEST(OTLPSpans, TryOutsideAnyCallHangsOffTheRoot) {
  TracePtr t = NewTrace("a", "th", "", "stream", 1);
  t->StartSpan("llm.try")->MarkDetail().Set("outcome", "ok").End();
  t->StartSpan("hook.before_agent/x")->End();
  t->Finish();
  std::vector<core::OrderedJSON> spans = OTLPSpans(*t);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1]["name"], "llm.try");
  EXPECT_EQ(spans[1]["parentSpanId"], spans[0]["spanId"]);
  // An ok outcome maps to status code 1.
  EXPECT_EQ(core::Dump(spans[1]["status"]), R"({"code":1})");
  EXPECT_FALSE(spans[0].contains("parentSpanId"));
  EXPECT_FALSE(core::Dump(spans[0]["attributes"]).contains("gen_ai.request.model")) << "no model, no attribute";
}

// Reads settings through a lookup function instead of the real environment. The result has two
// layers: an empty outer value means the variables are invalid, and an empty inner value means no
// exporter is configured.
TEST(OTLPSettings, FromEnvironment) {
  using Env = std::map<std::string, std::string>;
  // The base endpoint gets /v1/traces appended, without doubling a trailing slash. A traces
  // endpoint is used as is and wins over the base. Headers are comma-separated name=value pairs:
  // they are trimmed, empty entries are skipped, each is split at its first =, and values are
  // percent-decoded. The service name defaults to varnd. An endpoint without an http scheme, a
  // header without = or an incomplete % escape makes the settings invalid.
  struct Case {
    const char* name;
    Env env;
    bool ok;
    std::optional<std::string> url;  // nothing: no exporter
    std::vector<std::pair<std::string, std::string>> headers;
    std::string service;
  } cases[] = {
      {"nothing set", {}, true, std::nullopt, {}, ""},
      {"base endpoint",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}},
       true,
       "http://c:4318/v1/traces",
       {},
       "varnd"},
      {"base with slash",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c/otlp/"}},
       true,
       "https://c/otlp/v1/traces",
       {},
       "varnd"},
      {"traces endpoint as is",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://b/x"}},
       true,
       "http://b/x",
       {},
       "varnd"},
      {"headers and name",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"},
        {"OTEL_EXPORTER_OTLP_HEADERS", " api-key = a%20b%3Dc ,, x=y=z"},
        {"OTEL_SERVICE_NAME", "me"}},
       true,
       "http://c/v1/traces",
       {{"api-key", "a b=c"}, {"x", "y=z"}},
       "me"},
      {"not http", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4318"}}, false, std::nullopt, {}, ""},
      {"header without value",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_EXPORTER_OTLP_HEADERS", "k"}},
       false,
       std::nullopt,
       {},
       ""},
      {"bad escape",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"OTEL_EXPORTER_OTLP_HEADERS", "k=%2"}},
       false,
       std::nullopt,
       {},
       ""},
  };
  for (const Case& c : cases) {
    // The lambda answers from the case's map and returns nothing for names that are not set.
    auto got = OTLPSettingsFromEnv([&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.url.has_value()) << c.name;
    if (!c.url) continue;
    EXPECT_EQ((*got)->URL, *c.url) << c.name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Headers are compared as name and value pairs, in the order they were given.
    for (const auto& h : (*got)->Headers) headers.emplace_back(h.Name, h.Value);
    EXPECT_EQ(headers, c.headers) << c.name;
    EXPECT_EQ((*got)->ServiceName, c.service) << c.name;
  }
}

}  // namespace
}  // namespace tracing
