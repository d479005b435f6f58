// Token usage, cost and detail spans in a trace's JSON form: hidden unless the trace
// shows usage, always kept on the trace.

#include <gtest/gtest.h>

#include "core/json.h"
#include "tracing/hook.h"
#include "tracing/pricing.h"
#include "tracing/trace.h"

namespace tracing {
namespace {

// The JSON form with every time and duration replaced by a fixed text, so a whole form
// compares byte for byte.
std::string Normalised(core::OrderedJSON j) {
  // Only the keys directly on the given object are replaced, so time-like keys inside metadata are
  // left alone.
  auto fix = [](core::OrderedJSON& o) {
    for (const char* k : {"start_time", "end_time", "duration_ms"})
      if (o.contains(k)) o[k] = "T";
  };
  fix(j);
  for (auto& s : j["spans"]) fix(s);
  return core::Dump(j);
}

// The cache counts are optional. An unset count means the call did not report it, which keeps that
// key out of the usage JSON.
llm::TokenUsage Tokens(int64_t in, int64_t out, std::optional<int64_t> cacheRead = std::nullopt,
                       std::optional<int64_t> cacheCreation = std::nullopt) {
  llm::TokenUsage u;
  u.Input = in;
  u.Output = out;
  u.CacheRead = cacheRead;
  u.CacheCreation = cacheCreation;
  return u;
}

struct Call {
  std::string content;
  std::optional<llm::TokenUsage> usage;
  std::string provider, model;
};

// One model call through the hook; inside it the "client" records one try as a detail
// span, as the model clients do.
void ModelCall(TracingHook& hook, const TracePtr& trace, const Call& c) {
  core::Context ctx = WithTrace(core::Context::Background(), trace);
  auto got = hook.WrapModelCall(ctx, {agent::Human("hi")}, [&](const core::Context& inner, const agent::Messages&) {
    // The detail span goes to the trace found in the inner context. It ends before the hook's
    // llm.call span, so each try is filed just before its call.
    agent::TraceFromContext(inner)
        ->StartSpan("llm.try")
        ->MarkDetail()
        .Set("provider", c.provider)
        .Set("attempt", 1)
        .Set("outcome", "ok")
        .End();
    llm::Response r;
    r.Content = c.content;
    r.Usage = c.usage;
    r.Provider = c.provider;
    r.Model = c.model;
    return agent::ModelCallResult(std::move(r));
  });
  ASSERT_TRUE(got && got->has_value());
}

// The trace id is fixed so the JSON form can be compared as text. Over the two calls, usage adds
// up to 100 + 1000 = 1100 input tokens, 20 + 200 = 220 output tokens, 30 cache reads and 5 cache
// creations.
TracePtr RunWithUsage(const Pricing& prices) {
  TracePtr t = NewTrace("agent1", "th", "openai:gpt-4o", "invoke", 1);
  t->TraceID = "0123456789abcdef0123456789abcdef";
  auto hook = NewTracingHook(prices);
  ModelCall(*hook, t, {"a", Tokens(100, 20, 30), "openai", "gpt-4o"});
  ModelCall(*hook, t, {"b", Tokens(1000, 200, std::nullopt, 5), "openai", "gpt-4o"});
  t->Finish();
  return t;
}

TEST(TraceUsage, JSONFormUnchangedWithoutTheSetting) {
  // Without `ShowUsage`, the JSON form drops the detail spans, the usage keys in call metadata,
  // and the totals.
  TracePtr t = RunWithUsage({{"gpt-4o", {2.5, 10}}});
  // The form as it has always been: no try spans, no usage keys, no totals.
  EXPECT_EQ(Normalised(ToJSON(*t)),
            R"({"trace_id":"0123456789abcdef0123456789abcdef","agent_id":"agent1","thread_id":"th",)"
            R"("model":"openai:gpt-4o","method":"invoke","start_time":"T","end_time":"T","duration_ms":"T","spans":[)"
            R"({"name":"llm.call","start_time":"T","end_time":"T","duration_ms":"T","metadata":{"content":"a",)"
            R"("content_length":1,"message_count":1,"tool_calls_count":0}},)"
            R"({"name":"llm.call","start_time":"T","end_time":"T","duration_ms":"T","metadata":{"content":"b",)"
            R"("content_length":1,"message_count":1,"tool_calls_count":0}}],"input":{"message_count":1}})");

  // Kept all the same, for the exporter.
  std::vector<Span> spans = t->Spans();
  // The four spans are try, call, try, call, in the order they finished.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_TRUE(spans[0].Detail);
  EXPECT_EQ(spans[0].Name, "llm.try");
  EXPECT_EQ(spans[1].Usage["input_tokens"], 100);
  ASSERT_TRUE(t->Usage());
  EXPECT_EQ(t->Usage()->InputTokens, 1100);
}

TEST(TraceUsage, ShownWithTheSetting) {
  TracePtr t = RunWithUsage({{"gpt-4o", {2.5, 10}}});
  // With `ShowUsage` set, the keys error, usage and cost_usd follow input. No output key appears
  // because none was set.
  t->ShowUsage = true;
  t->Error = "boom";
  core::OrderedJSON j = ToJSON(*t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"trace_id", "agent_id", "thread_id", "model", "method", "start_time", "end_time",
                                      "duration_ms", "spans", "input", "error", "usage", "cost_usd"}));
  EXPECT_EQ(core::Dump(j["usage"]),
            R"({"input_tokens":1100,"output_tokens":220,"cache_read_tokens":30,"cache_creation_tokens":5})");
  // 1100 * 2.5 / 1e6 + 220 * 10 / 1e6
  EXPECT_DOUBLE_EQ(j["cost_usd"].get<double>(), 0.00495);

  // With the setting, the detail spans appear in the list, so index 0 is the first try and index 1
  // is its call.
  ASSERT_EQ(j["spans"].size(), 4u);
  EXPECT_EQ(core::Dump(j["spans"][0]["metadata"]), R"({"attempt":1,"outcome":"ok","provider":"openai"})");
  core::OrderedJSON call = j["spans"][1]["metadata"];
  EXPECT_EQ(call["input_tokens"], 100);
  EXPECT_EQ(call["output_tokens"], 20);
  EXPECT_EQ(call["cache_read_tokens"], 30);
  // The first call reported no cache creation, so the key is absent rather than 0.
  EXPECT_FALSE(call.contains("cache_creation_tokens"));
  EXPECT_EQ(call["provider"], "openai");
  EXPECT_EQ(call["model"], "gpt-4o");
  EXPECT_DOUBLE_EQ(call["cost_usd"].get<double>(), (100 * 2.5 + 20 * 10) / 1e6);
  EXPECT_EQ(call["content"], "a") << "the usual metadata stays";
}

// A price matches on the bare model name or on "provider:model". A different provider prefix does
// not match. Usage totals are shown even when no cost can be worked out.
TEST(TraceUsage, CostOnlyForPricedModels) {
  struct Case {
    const char* name;
    Pricing prices;
    bool wantCost;
  } cases[] = {
      {"by model name", {{"gpt-4o", {1, 1}}}, true},
      {"by provider and model", {{"openai:gpt-4o", {1, 1}}}, true},
      {"other provider", {{"anthropic:gpt-4o", {1, 1}}}, false},
      {"no prices", {}, false},
  };
  for (const Case& c : cases) {
    TracePtr t = RunWithUsage(c.prices);
    t->ShowUsage = true;
    core::OrderedJSON j = ToJSON(*t);
    EXPECT_EQ(j.contains("cost_usd"), c.wantCost) << c.name;
    EXPECT_EQ(j["spans"][1]["metadata"].contains("cost_usd"), c.wantCost) << c.name;
    EXPECT_TRUE(j.contains("usage")) << c.name;
  }
}

// Index 1 is the llm.call span, since the detail try at index 0 comes first. A call with no usage
// adds no usage keys, and with no usage at all the totals are left out.
TEST(TraceUsage, TotalsOnlyFromCallsThatReportedUsage) {
  TracePtr t = NewTrace("a", "th", "m", "stream", 1);
  t->ShowUsage = true;
  auto hook = NewTracingHook({{"priced", {1000000, 0}}});
  ModelCall(*hook, t, {"x", std::nullopt, "", ""});
  t->Finish();
  core::OrderedJSON j = ToJSON(*t);
  EXPECT_FALSE(j.contains("usage")) << "no call reported usage";
  EXPECT_FALSE(j.contains("cost_usd"));
  EXPECT_EQ(core::Dump(j["spans"][1]["metadata"]),
            R"({"content":"x","content_length":1,"message_count":1,"tool_calls_count":0})");

  // One priced call and one unpriced: the counts add up, a partial cost is left out.
  ModelCall(*hook, t, {"y", Tokens(3, 4), "p", "priced"});
  ModelCall(*hook, t, {"z", Tokens(5, 6), "p", "unpriced"});
  j = ToJSON(*t);
  // Only the two calls that reported usage count: 3 + 5 = 8 input tokens and 4 + 6 = 10 output
  // tokens. No cache keys appear because neither call reported them.
  EXPECT_EQ(core::Dump(j["usage"]), R"({"input_tokens":8,"output_tokens":10})");
  EXPECT_FALSE(j.contains("cost_usd"));
  // Index 3 is the "priced" call: 3 input tokens × 1,000,000 per million tokens gives 3.0. Its own
  // cost is kept, but the trace total is left out because one call has no price.
  EXPECT_DOUBLE_EQ(j["spans"][3]["metadata"]["cost_usd"].get<double>(), 3.0);
}

// "m" matches any provider, while "p:n" matches only provider p. An empty provider or model finds
// nothing. The cost is 1,000,000 × 3 / 1e6 + 2,000,000 × 15 / 1e6 = 3 + 30 = 33.
TEST(Pricing, LookupAndCost) {
  Pricing prices{{"m", {3, 15}}, {"p:n", {1, 2}}};
  ASSERT_TRUE(FindPrice(prices, "p", "m"));
  EXPECT_EQ(FindPrice(prices, "p", "m")->OutputPerMTok, 15);
  ASSERT_TRUE(FindPrice(prices, "p", "n"));
  EXPECT_FALSE(FindPrice(prices, "q", "n"));
  EXPECT_FALSE(FindPrice(prices, "", "n"));
  EXPECT_FALSE(FindPrice(prices, "p", ""));
  EXPECT_DOUBLE_EQ(CostUSD({3, 15}, Tokens(1000000, 2000000)), 33.0);
}

}  // namespace
}  // namespace tracing
