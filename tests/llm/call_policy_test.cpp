// Calls under a call policy, against loopback stand-ins: passing failures before any
// content are tried again (as often as configured, after the wait the provider asks
// for), content that reached the consumer is never taken back, a final failure is
// final, the run's cancellation ends a wait at once, fallback models answer when the
// primary's tries are spent; each try shows in the metrics and, where a call may take
// more than one, as a detail span of the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/trace_recorder.h"
#include "llm/call_policy.h"
#include "llm/openai.h"
#include "llm/resolver.h"
#include "llm/retry_delay.h"
#include "metrics/metrics.h"
#include "support/model_standins.h"

namespace {

using core::JSON;
using testsupport::ModelStandIn;
using testsupport::Msg;
using testsupport::OpenAIDelta;
using testsupport::RunStream;
using testsupport::ServiceReply;

llm::Request hello() {
  llm::Request r;
  r.Messages = {Msg("user", "hi")};
  return r;
}

// An OpenAI-compatible client of svc under a policy with a short back-off.
std::shared_ptr<llm::OpenAIClient> underPolicy(ModelStandIn& svc, const std::string& model, int maxRetries) {
  // The model name is also written into the policy, and the tests later expect it back on the
  // final chunk and in the metrics labels.
  auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", model);
  auto policy = std::make_shared<llm::CallPolicy>();
  policy->Provider = "openai";
  policy->Model = model;
  policy->MaxRetries = maxRetries;
  // With no usable Retry-After, waits start from this 1 ms base. A Retry-After of "0", or a date
  // in the past, waits nothing at all (see the RetryDelay cases).
  policy->BackoffBase = std::chrono::milliseconds(1);
  client->SetPolicy(policy);
  return client;
}

// In metrics text, the value of the sample of a metric whose labels include every one
// given (`key="value"`); 0 when there is none.
double sample(const std::string& text, const std::string& name, const std::vector<std::string>& labels) {
  // Only lines that start with the name followed by "{" count, so a sample with no labels never
  // matches, and "x_count" is never mistaken for "x".
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name + "{")) continue;
    bool all = true;
    // Labels are tested as substrings anywhere in the line, so their order in the sample does not
    // matter. The first line that has them all wins.
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    // The value is the last space-separated field. For example,
    // `varnd_model_calls_total{provider="openai",model="m",outcome="ok"} 2` reads as 2.
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  // A series that does not exist yet reads as 0, so a series first created during a test shows its
  // whole count as growth.
  return 0;
}

// How much a sample grew since this was made (metrics are the process's, and tests may
// run repeatedly).
class Growth {
 public:
  // Takes a snapshot of all metrics at construction, so it must be made before the calls it
  // measures.
  Growth() : before_(metrics::Text()) {}
  double Of(const std::string& name, const std::vector<std::string>& labels) const {
    // The current value minus the snapshot: a counter at 5 before and 7 now gives 2.
    return sample(metrics::Text(), name, labels) - sample(before_, name, labels);
  }

 private:
  std::string before_;
};

// A run's recorder that keeps the spans it was given.
class SpanList final : public core::TraceRecorder {
 public:
  // name comes from StartSpan, detail from MarkDetail, and meta from every Set. A later Set of the
  // same key replaces the earlier value.
  struct Span {
    std::string name;
    bool detail = false;
    JSON meta = JSON::object();
  };

  // Events are dropped; only spans are kept.
  void RecordEvent(const std::string&, JSON) override {}
  // Each span gets its own handle, and it reaches the list only when End is called, so a span that
  // is never ended is never seen.
  core::SpanPtr StartSpan(const std::string& name) override { return std::make_shared<Handle>(*this, name); }

  // Returns a copy taken under the lock, so it can be read while handles may still be ending.
  std::vector<Span> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  class Handle final : public core::SpanHandle {
   public:
    // The handle holds a reference to the list, so the list must outlive it; the tests keep the
    // list in a shared_ptr for the whole run.
    Handle(SpanList& list, std::string name) : list_(list) { span_.name = std::move(name); }
    void End() override {
      std::lock_guard lock(list_.mu_);
      // Spans are appended in the order they end; the fallback test relies on this to see attempt
      // 1, then 2, then the fallback.
      list_.ended_.push_back(span_);
    }
    core::SpanHandle& Set(const std::string& key, JSON value) override {
      span_.meta[key] = std::move(value);
      return *this;
    }
    core::SpanHandle& MarkDetail() override {
      span_.detail = true;
      return *this;
    }

   private:
    SpanList& list_;
    Span span_;
  };
  // Guards ended_, which is shared by every handle's End and by Ended.
  std::mutex mu_;
  std::vector<Span> ended_;
};

// An OpenAI stream that delivers text as a single delta.
std::string textStream(const std::string& text) { return testsupport::OpenAITextStream({text}); }

// One scenario: the replies are queued in order, and maxRetries counts tries after the first. In
// the 503 case, 2 retries give 3 requests. An error of "?" leaves the text unchecked and checks
// instead that "par" stays delivered.
struct RetryCase {
  std::string name;
  std::vector<ServiceReply> replies;
  int maxRetries;
  size_t requests;    // what the service saw
  std::string error;  // empty: the call succeeds with "fine"
};

std::vector<RetryCase> retryCases() {
  // "par" reaches the consumer before the event breaks off and the connection is cut, so this
  // failure comes after content.
  ServiceReply contentThenCut = testsupport::StreamReply(OpenAIDelta({{"content", "par"}}) + "data: {\"cho");
  contentThenCut.cutAfterBody = true;
  // In noRetriesConfigured a good answer is queued second, yet with 0 retries it is never
  // requested.
  return {
      {"429WithRetryAfterThenAnswer", {testsupport::RetryAfterReply(429, "0"), testsupport::StreamReply(textStream("fine"))}, 2, 2, ""},
      {"529WithAPastDateThenAnswer",
       {testsupport::RetryAfterReply(529, "Sun, 06 Nov 1994 08:49:37 GMT"), testsupport::StreamReply(textStream("fine"))}, 1, 2, ""},
      {"failuresUntilTheTriesAreSpent", {testsupport::RetryAfterReply(503, "0")}, 2, 3, R"(LLM API error 503: {"error":"busy"})"},
      {"cutBeforeTheFirstByteThenAnswer", {testsupport::CutReply(), testsupport::StreamReply(textStream("fine"))}, 1, 2, ""},
      {"noRetryAfterContent", {contentThenCut, testsupport::StreamReply(textStream("fine"))}, 3, 1, "?"},
      {"400IsFinal", {testsupport::JSONReply(400, R"({"error":"bad"})")}, 3, 1, R"(LLM API error 400: {"error":"bad"})"},
      {"401IsFinal", {testsupport::JSONReply(401, "no")}, 3, 1, "LLM API error 401: no"},
      {"noRetriesConfigured", {testsupport::RetryAfterReply(503, "0"), testsupport::StreamReply(textStream("fine"))}, 0, 1,
       R"(LLM API error 503: {"error":"busy"})"},
  };
}

TEST(CallPolicy, StreamsAreTriedAgainOnlyForPassingFailuresBeforeContent) {
  for (const auto& c : retryCases()) {
    SCOPED_TRACE(c.name);
    ModelStandIn svc;
    for (const auto& r : c.replies) svc.Enqueue(r);
    // The model name includes the case name, so each case has its own metrics series, and the
    // final chunk must name it.
    auto client = underPolicy(svc, "retry-" + c.name, c.maxRetries);
    auto run = RunStream(*client, hello());
    EXPECT_EQ(svc.Requests().size(), c.requests);
    int dones = 0, errors = 0;
    // Done and Error chunks are counted over the whole stream, which shows that a failed try
    // emitted neither before the retry.
    for (const auto& ch : run.chunks) {
      dones += ch.Done;
      errors += ch.Error.has_value();
    }
    if (c.error.empty()) {
      ASSERT_TRUE(run.result) << run.result.error().Text();
      // A try made again left nothing behind: one answer, one Done, naming who answered.
      EXPECT_EQ(run.Text(), "fine");
      EXPECT_EQ(dones, 1);
      EXPECT_EQ(errors, 0);
      EXPECT_TRUE(run.chunks.back().Done);
      EXPECT_EQ(run.chunks.back().Provider, "openai");
      EXPECT_EQ(run.chunks.back().Model, "retry-" + c.name);
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(errors, 1);
    ASSERT_TRUE(run.chunks.back().Error);
    // For the content case, the failure text is not compared; what matters is that "par", already
    // passed on, is still there and that only one request was made.
    if (c.error != "?") EXPECT_EQ(run.result.error().Text(), c.error);
    else EXPECT_EQ(run.Text(), "par");
  }
}

TEST(CallPolicy, CallsAreTriedAgainToo) {
  ModelStandIn svc;
  // The Call path retries too: a 500, then a cut connection, then a whole answer. With 2 retries
  // the third try succeeds.
  svc.Enqueue(testsupport::RetryAfterReply(500, "0"));
  svc.Enqueue(testsupport::CutReply());
  svc.Enqueue(testsupport::JSONReply(200, testsupport::OpenAIAnswer("whole")));
  auto client = underPolicy(svc, "call-m", 2);
  auto resp = client->Call(core::Context::Background(), hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Content, "whole");
  EXPECT_EQ(resp->Provider, "openai");
  EXPECT_EQ(resp->Model, "call-m");
  EXPECT_EQ(svc.Requests().size(), 3u);
}

TEST(CallPolicy, CancellationEndsTheWaitAtOnce) {
  ModelStandIn svc;
  // A Retry-After of 30 would hold the policy in a wait of 30 s, the cap in the RetryDelay cases.
  svc.Enqueue(testsupport::RetryAfterReply(429, "30"));
  auto client = underPolicy(svc, "cancel-m", 3);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([&svc, cancel = cancel] {
    (void)svc.Server().WaitRequest(1);
    cancel();
  });
  auto run = RunStream(*client, hello(), ctx);
  canceller.join();
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Is(core::Canceled())) << run.result.error().Text();
  ASSERT_FALSE(run.chunks.empty());
  ASSERT_TRUE(run.chunks.back().Error);
  // A single request shows that the wait ended the run rather than leading to a second try.
  EXPECT_EQ(svc.Requests().size(), 1u);
}

llm::ProviderSettings settingsFor(ModelStandIn& anthropic, int maxRetries) {
  llm::ProviderSettings s;
  s.AnthropicBaseURL = anthropic.URL();
  s.AnthropicAPIKey = "an-key";
  // Settings' MaxRetries becomes every resolved policy's retry count. With 1, the primary is tried
  // twice before falling back.
  s.MaxRetries = maxRetries;
  return s;
}

TEST(CallPolicy, AFallbackAnswersWhenThePrimaryIsSpent) {
  ModelStandIn primary, fallback;
  primary.Enqueue(testsupport::RetryAfterReply(503, "0"));
  // Usage reports 1 output token first and 4 later. The output metric grows by 4, not 5, so the
  // later figure replaces the earlier one.
  fallback.Enqueue(testsupport::StreamReply(testsupport::AnthropicTextStream(
      {"from ", "fallback"}, JSON{{"input_tokens", 11}, {"output_tokens", 1}}, JSON{{"output_tokens", 4}})));
  // The fallback is given as a "provider:model" string; the next test gives one as an object.
  JSON record = {{"provider", "openai"},
               {"model", "fb-primary"},
               {"base_url", primary.OpenAIBaseURL()},
               {"fallbacks", JSON::array({"anthropic:fb-second"})}};
  auto resolved = llm::Resolve(record, settingsFor(fallback, 1));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Provider, "openai");

  Growth grown;
  auto spans = std::make_shared<SpanList>();
  // The recorder travels in the context, and each try records its span there.
  auto ctx = core::WithTraceRecorder(core::Context::Background(), spans);
  auto run = RunStream(*resolved->Client, hello(), ctx);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.Text(), "from fallback");
  EXPECT_EQ(primary.Requests().size(), 2u);
  EXPECT_EQ(fallback.Requests().size(), 1u);
  EXPECT_EQ(run.chunks.back().Provider, "anthropic");
  EXPECT_EQ(run.chunks.back().Model, "fb-second");

  auto ended = spans->Ended();
  // Two failed primary tries and one fallback try. Attempt numbers start again at 1 for the
  // fallback.
  ASSERT_EQ(ended.size(), 3u);
  const std::vector<JSON> want = {
      {{"provider", "openai"}, {"model", "fb-primary"}, {"attempt", 1}, {"outcome", "error"},
       {"error", R"(LLM API error 503: {"error":"busy"})"}, {"status", 503}},
      {{"provider", "openai"}, {"model", "fb-primary"}, {"attempt", 2}, {"outcome", "error"},
       {"error", R"(LLM API error 503: {"error":"busy"})"}, {"status", 503}},
      {{"provider", "anthropic"}, {"model", "fb-second"}, {"attempt", 1}, {"outcome", "ok"}},
  };
  for (size_t i = 0; i < ended.size(); i++) {
    EXPECT_EQ(ended[i].name, "llm.try");
    EXPECT_TRUE(ended[i].detail);
    // The whole meta object is compared, so a successful try must carry no status or error keys.
    EXPECT_EQ(ended[i].meta, want[i]) << ended[i].meta.dump();
  }

  // Each try counts once, so the two failed primary tries add 2 with outcome "error".
  EXPECT_EQ(grown.Of("varnd_model_calls_total", {R"(provider="openai")", R"(model="fb-primary")", R"(outcome="error")"}), 2);
  EXPECT_EQ(grown.Of("varnd_model_calls_total", {R"(provider="anthropic")", R"(model="fb-second")", R"(outcome="ok")"}), 1);
  EXPECT_EQ(grown.Of("varnd_model_input_tokens_total", {R"(provider="anthropic")", R"(model="fb-second")"}), 11);
  EXPECT_EQ(grown.Of("varnd_model_output_tokens_total", {R"(provider="anthropic")", R"(model="fb-second")"}), 4);
  EXPECT_EQ(grown.Of("varnd_model_time_to_first_token_seconds_count", {R"(provider="anthropic")", R"(model="fb-second")"}), 1);
  // Only the primary's one retry is counted; moving to the fallback adds no retry.
  EXPECT_EQ(grown.Of("varnd_model_retries_total", {R"(provider="openai")"}), 1);
}

TEST(CallPolicy, AFinalFailureDoesNotFallBack) {
  ModelStandIn primary, fallback;
  primary.Enqueue(testsupport::JSONReply(401, "bad key"));
  fallback.Enqueue(testsupport::JSONReply(200, testsupport::AnthropicAnswer("never")));
  JSON record = {{"provider", "openai"}, {"model", "m"}, {"base_url", primary.OpenAIBaseURL()},
               {"fallbacks", JSON::array({JSON{{"provider", "anthropic"}, {"model", "b"}}})}};
  auto resolved = llm::Resolve(record, settingsFor(fallback, 2));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  auto resp = resolved->Client->Call(core::Context::Background(), hello());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "LLM API error 401: bad key");
  EXPECT_EQ(primary.Requests().size(), 1u);
  EXPECT_EQ(fallback.Requests().size(), 0u);
}

// Without retries or fallbacks a resolved client sends what a bare one sends and
// records no try spans, only its measurements.
TEST(CallPolicy, TheDefaultSetupIsOneMeasuredTry) {
  ModelStandIn svc;
  std::string body = textStream("plain");
  // The usage event (9 in, 2 out) goes just before the [DONE] marker so that the stream reports
  // it.
  body.insert(body.find("data: [DONE]"), testsupport::OpenAIUsage(9, 2));
  svc.Enqueue(testsupport::StreamReply(body));
  // Default settings give no retries and no fallbacks.
  auto resolved = llm::Resolve(JSON{{"provider", "ollama"}, {"model", "default-m"}, {"base_url", svc.OpenAIBaseURL()}},
                               llm::ProviderSettings{});
  ASSERT_TRUE(resolved);
  auto spans = std::make_shared<SpanList>();
  Growth grown;
  auto run = RunStream(*resolved->Client, hello(), core::WithTraceRecorder(core::Context::Background(), spans));
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.Text(), "plain");
  EXPECT_TRUE(spans->Ended().empty());
  // Only the request body is compared, so the bare client's second constructor argument makes no
  // difference here.
  EXPECT_EQ(svc.Server().WaitRequest(1).Body, llm::OpenAIClient(svc.OpenAIBaseURL(), "ollama", "default-m").Body(hello(), true));
  EXPECT_EQ(run.chunks.back().Provider, "ollama");
  EXPECT_EQ(grown.Of("varnd_model_calls_total", {R"(provider="ollama")", R"(model="default-m")", R"(outcome="ok")"}), 1);
  EXPECT_EQ(grown.Of("varnd_model_input_tokens_total", {R"(provider="ollama")", R"(model="default-m")"}), 9);
  EXPECT_EQ(grown.Of("varnd_model_output_tokens_total", {R"(provider="ollama")", R"(model="default-m")"}), 2);
}

TEST(CallPolicy, ResolveReadsFallbacks) {
  llm::ProviderSettings s;
  s.OllamaBaseURL = "http://ollama";
  s.MaxRetries = 2;
  // StreamUsage set in the settings carries over to the resolved client.
  s.StreamUsage = true;
  // The fallback "llama3.1:8b" resolves to provider "ollama" with the whole string as its model.
  auto r = llm::Resolve(JSON{{"provider", "gateway"}, {"model", "g"},
                             {"fallbacks", JSON::array({"llama3.1:8b", JSON{{"provider", "proxy"}, {"model", "p"}, {"callback_url", "http://cb"}}})}},
                        s);
  ASSERT_TRUE(r) << r.error().Text();
  // The "gateway" provider resolves to an OpenAIClient.
  auto* client = dynamic_cast<llm::OpenAIClient*>(r->Client.get());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->StreamUsage());
  ASSERT_NE(client->Policy(), nullptr);
  const auto& policy = *client->Policy();
  EXPECT_EQ(policy.Provider, "gateway");
  EXPECT_EQ(policy.MaxRetries, 2);
  ASSERT_EQ(policy.Fallbacks.size(), 2u);
  EXPECT_EQ(policy.Fallbacks[0].Provider, "ollama");
  EXPECT_EQ(policy.Fallbacks[0].Model, "llama3.1:8b");
  EXPECT_EQ(policy.Fallbacks[1].Provider, "proxy");
  EXPECT_EQ(policy.Fallbacks[1].Model, "p");

  // A list of anything else counts as none; a fallback that does not resolve fails.
  r = llm::Resolve(JSON{{"provider", "openai"}, {"model", "x"}, {"fallbacks", "openai:y"}}, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(dynamic_cast<llm::OpenAIClient*>(r->Client.get())->Policy()->Fallbacks.empty());
  // Fallbacks are numbered from 1, and the second one's unknown provider fails the whole resolve.
  r = llm::Resolve(JSON{{"provider", "openai"}, {"fallbacks", JSON::array({"ollama:a", JSON{{"provider", "nope"}}})}}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(fallback 2: unknown provider: "nope")");
}

TEST(RetryDelay, HonoursRetryAfterAndBacksOffOtherwise) {
  using std::chrono::milliseconds;
  // This instant equals the first HTTP date below, so date headers give exact waits: 08:49:42
  // minus 08:49:37 is 5000 ms.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::optional<std::string> header;
    int attempt;
    milliseconds low, high;
  };
  const milliseconds base(500);
  // From base 500: attempt 1 falls in 400–600, attempt 2 doubles to 800–1200, attempt 3 to
  // 1600–2400, and attempt 40 is capped at 30000. "120" seconds is also capped. An unreadable
  // header backs off as if there were none.
  std::vector<Case> cases = {
      {"0", 1, milliseconds(0), milliseconds(0)},
      {" 2 ", 1, milliseconds(2000), milliseconds(2000)},
      {"120", 1, milliseconds(30000), milliseconds(30000)},
      {"99999999999", 1, milliseconds(30000), milliseconds(30000)},
      {"Sun, 06 Nov 1994 08:49:42 GMT", 1, milliseconds(5000), milliseconds(5000)},
      {"Sunday, 06-Nov-94 08:49:40 GMT", 1, milliseconds(3000), milliseconds(3000)},
      {"Sun Nov  6 08:49:38 1994", 1, milliseconds(1000), milliseconds(1000)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 1, milliseconds(0), milliseconds(0)},
      {"soon", 1, milliseconds(400), milliseconds(600)},
      {std::nullopt, 1, milliseconds(400), milliseconds(600)},
      {std::nullopt, 2, milliseconds(800), milliseconds(1200)},
      {std::nullopt, 3, milliseconds(1600), milliseconds(2400)},
      {std::nullopt, 40, milliseconds(30000), milliseconds(30000)},
  };
  for (const auto& c : cases) {
    // The delay is randomized within its range, so each case is sampled 20 times and every sample
    // must fall within the bounds.
    for (int i = 0; i < 20; i++) {
      auto d = llm::RetryDelay(c.attempt, c.header, base, now);
      EXPECT_GE(d, c.low) << c.header.value_or("(none)") << " attempt " << c.attempt;
      EXPECT_LE(d, c.high) << c.header.value_or("(none)") << " attempt " << c.attempt;
    }
  }
}

TEST(CallPolicy, RetryableStatuses) {
  for (int s : {429, 500, 502, 503, 504, 529}) EXPECT_TRUE(llm::RetryableStatus(s)) << s;
  // Status 0, 408 and 501 are among those not retried.
  for (int s : {0, 200, 400, 401, 403, 404, 408, 413, 422, 501}) EXPECT_FALSE(llm::RetryableStatus(s)) << s;
}

}  // namespace
