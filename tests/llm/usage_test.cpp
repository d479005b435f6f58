// Token counts: what each client reads from its provider's answers (streamed and
// whole), from the recorded streams and from the loopback stand-ins, and the
// OpenAI-compatible client's request for a closing usage chunk, which it stops making
// to a service that refuses it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/anthropic.h"
#include "llm/http_proxy.h"
#include "llm/openai.h"
#include "support/model_standins.h"
#include "support/recordings.h"

namespace {

using core::JSON;
using testsupport::ModelStandIn;
using testsupport::Msg;
using testsupport::RunStream;

llm::Request hello() {
  llm::Request r;
  r.Messages = {Msg("user", "hi")};
  return r;
}

// The usage chunks of a run, and where they stood.
struct UsageSeen {
  // Usage values in the order their chunks arrived.
  std::vector<llm::TokenUsage> usages;
  bool beforeDone = true;  // every usage chunk came before the Done chunk
};

// Besides collecting usage chunks, this flags any usage chunk that also carries a delta, a tool
// call or Done.
UsageSeen usageOf(const testsupport::StreamRun& run) {
  UsageSeen seen;
  bool done = false;
  for (const auto& c : run.chunks) {
    if (c.Usage) {
      seen.usages.push_back(*c.Usage);
      if (done) seen.beforeDone = false;
      EXPECT_TRUE(c.Delta.empty() && !c.ToolCall && !c.Done) << "usage shares its chunk";
    }
    // done is updated after the check, so a usage on the Done chunk itself leaves beforeDone set;
    // the expectation above catches that case instead.
    done = done || c.Done;
  }
  return seen;
}

// The usage in its wire form ({"input_tokens", ...}), or null.
JSON wire(const std::optional<llm::TokenUsage>& u) { return u ? JSON(llm::ToJSON(*u)) : JSON(); }

// Recordings whose expected result names the usage ("usage": null for none) must give
// exactly that, on one chunk before the Done chunk.
TEST(RecordedUsage, StreamsGiveTheCountsTheyCarry) {
  // Counts the recordings that name a usage; at least eight are required so the loop cannot pass
  // by skipping them all.
  int checked = 0;
  for (const auto& name : testsupport::RecordingNames()) {
    auto meta = core::ParseFirst(testsupport::ReadFile(testsupport::RecordingsDir() / (name + ".json")));
    ASSERT_TRUE(meta) << name;
    const JSON& expected = (*meta)["expected"];
    if (!expected.contains("usage")) continue;
    checked++;
    ModelStandIn svc;
    svc.Enqueue(testsupport::StreamReply(testsupport::ReadFile(testsupport::RecordingsDir() / (name + ".sse"))));
    llm::ClientPtr client;
    if ((*meta)["provider_protocol"] == "anthropic-messages") client = llm::NewAnthropicClient("k", "m", svc.URL());
    else client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
    auto run = RunStream(*client, hello());
    ASSERT_TRUE(run.result) << name << ": " << run.result.error().Text();
    auto seen = usageOf(run);
    EXPECT_TRUE(seen.beforeDone) << name;
    // An expected usage of null means no usage chunk at all.
    if (expected["usage"].is_null()) {
      EXPECT_TRUE(seen.usages.empty()) << name;
      continue;
    }
    ASSERT_EQ(seen.usages.size(), 1u) << name;
    EXPECT_EQ(wire(seen.usages[0]), expected["usage"]) << name;
  }
  EXPECT_GE(checked, 8);
}

TEST(OpenAIUsage, StreamAsksForUsageOnlyWhenSetAndReadsIt) {
  for (bool ask : {false, true}) {
    ModelStandIn svc;
    std::string body = testsupport::OpenAITextStream({"Hi"});
    // A usage chunk built from 12, 3 and 8 is placed just before [DONE]; it reads back as input
    // 12, output 3, cache_read 8.
    body.insert(body.find("data: [DONE]"), testsupport::OpenAIUsage(12, 3, 8));
    svc.Enqueue(testsupport::StreamReply(body));
    auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
    client->SetStreamUsage(ask);
    auto run = RunStream(*client, hello());
    ASSERT_TRUE(run.result) << run.result.error().Text();
    const std::string sent = svc.Server().WaitRequest(1).Body;
    // stream_options is added right after "stream":true, and only when the client was set to ask.
    if (ask) EXPECT_THAT(sent, testing::EndsWith(R"("stream":true,"stream_options":{"include_usage":true}})"));
    else EXPECT_THAT(sent, testing::EndsWith(R"("stream":true})"));
    // The usage is read whether or not it was asked for: some services always send it.
    auto seen = usageOf(run);
    ASSERT_EQ(seen.usages.size(), 1u);
    EXPECT_EQ(wire(seen.usages[0]), (JSON{{"input_tokens", 12}, {"output_tokens", 3}, {"cache_read_tokens", 8}}));
    EXPECT_TRUE(run.chunks.back().Done);
  }
}

TEST(OpenAIUsage, TheOptionStandsRightAfterStream) {
  llm::OpenAIClient client("http://x/v1", "k", "m");
  llm::Request req = hello();
  req.MaxTokens = 5;
  // The third argument adds the usage option; it sits between stream and max_tokens, and the
  // two-argument call leaves it out.
  EXPECT_EQ(client.Body(req, true, true),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"max_tokens":5})");
  EXPECT_EQ(client.Body(req, true), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":5})");
}

TEST(OpenAIUsage, CallReadsUsage) {
  ModelStandIn svc;
  JSON answer = core::ParseFirst(testsupport::OpenAIAnswer("fine")).value();
  // total_tokens is not carried into the usage, and without a cached count there is no cache_read
  // field.
  answer["usage"] = {{"prompt_tokens", 20}, {"completion_tokens", 4}, {"total_tokens", 24}};
  svc.Enqueue(testsupport::JSONReply(200, core::Dump(answer)));
  auto resp = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m")->Call(core::Context::Background(), hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Content, "fine");
  EXPECT_EQ(wire(resp->Usage), (JSON{{"input_tokens", 20}, {"output_tokens", 4}}));
}

// A service that answers 400 whenever "stream_options" is in the request.
testsupport::ServiceReply refusesOption(std::string body) {
  testsupport::ServiceReply r;
  // The body is copied into the handler so it outlives this function.
  r.custom = [body](const testsupport::RecordedRequest& req, testsupport::Reply& reply) {
    if (req.Body.find("stream_options") != std::string::npos)
      reply.Send(400, R"({"error":"unknown field stream_options"})", "application/json");
    else reply.Send(200, body, "text/event-stream");
  };
  return r;
}

// The first request, with the option, gets a 400; the client retries once without it and records
// the refusal against the base URL.
TEST(OpenAIUsage, ARefusedOptionIsDroppedAndRemembered) {
  ModelStandIn svc;
  svc.Enqueue(refusesOption(testsupport::OpenAITextStream({"ok"})));
  // A base URL of this test's own, so that no other test's service shares the memory.
  const std::string base = svc.URL() + "/refusing/v1";
  ASSERT_FALSE(llm::RefusesStreamUsage(base));
  auto client = llm::NewOpenAIClient(base, "k", "m");
  client->SetStreamUsage(true);
  auto run = RunStream(*client, hello());
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.Text(), "ok");
  auto requests = svc.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].Body, testing::HasSubstr("stream_options"));
  EXPECT_THAT(requests[1].Body, testing::Not(testing::HasSubstr("stream_options")));
  EXPECT_TRUE(llm::RefusesStreamUsage(base));

  // Another client of the same service asks no more.
  auto other = llm::NewOpenAIClient(base + "/", "k", "m2");
  other->SetStreamUsage(true);
  ASSERT_TRUE(RunStream(*other, hello()).result);
  requests = svc.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[2].Body, testing::Not(testing::HasSubstr("stream_options")));
}

// The retry without the option also fails, so nothing is recorded and the 400 error is returned as
// is.
TEST(OpenAIUsage, A400ForAnotherReasonIsNotBlamedOnTheOption) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(400, R"({"error":"context too long"})"));
  const std::string base = svc.URL() + "/always-400/v1";
  auto client = llm::NewOpenAIClient(base, "k", "m");
  client->SetStreamUsage(true);
  auto run = RunStream(*client, hello());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), R"(LLM API error 400: {"error":"context too long"})");
  EXPECT_EQ(svc.Requests().size(), 2u);
  EXPECT_FALSE(llm::RefusesStreamUsage(base));
}

TEST(AnthropicUsage, StreamGivesOneUsageChunkBeforeDone) {
  ModelStandIn svc;
  // Input is 10 + 5 cached + 2 cache-created = 17. The closing delta's output of 7 replaces the
  // starting 1.
  svc.Enqueue(testsupport::StreamReply(testsupport::AnthropicTextStream(
      {"a", "b"},
      JSON{{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 2}, {"output_tokens", 1}},
      JSON{{"output_tokens", 7}})));
  auto run = RunStream(*llm::NewAnthropicClient("k", "m", svc.URL()), hello());
  ASSERT_TRUE(run.result) << run.result.error().Text();
  ASSERT_GE(run.chunks.size(), 2u);
  EXPECT_TRUE(run.chunks.back().Done);
  // The usage chunk comes second to last, right before Done.
  ASSERT_TRUE(run.chunks[run.chunks.size() - 2].Usage);
  // Input counts the whole prompt, the cached parts included.
  EXPECT_EQ(wire(run.chunks[run.chunks.size() - 2].Usage),
            (JSON{{"input_tokens", 17}, {"output_tokens", 7}, {"cache_read_tokens", 5}, {"cache_creation_tokens", 2}}));
  EXPECT_EQ(usageOf(run).usages.size(), 1u);
}

TEST(AnthropicUsage, StreamWithoutUsageGivesNone) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::StreamReply(testsupport::AnthropicTextStream({"a"})));
  auto run = RunStream(*llm::NewAnthropicClient("k", "m", svc.URL()), hello());
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(usageOf(run).usages.empty());
}

TEST(AnthropicUsage, CallReadsUsage) {
  ModelStandIn svc;
  JSON answer = core::ParseFirst(testsupport::AnthropicAnswer("yes")).value();
  // A cache_read count of 0 is kept as 0, and input stays 30 + 0; absent cache-creation leaves no
  // field.
  answer["usage"] = {{"input_tokens", 30}, {"output_tokens", 9}, {"cache_read_input_tokens", 0}};
  svc.Enqueue(testsupport::JSONReply(200, core::Dump(answer)));
  auto resp = llm::NewAnthropicClient("k", "m", svc.URL())->Call(core::Context::Background(), hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Content, "yes");
  EXPECT_EQ(wire(resp->Usage), (JSON{{"input_tokens", 30}, {"output_tokens", 9}, {"cache_read_tokens", 0}}));
}

TEST(ProxyUsage, CallAndStreamReadUsageObjects) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(200, R"({"content":"x","usage":{"input_tokens":5,"output_tokens":2}})"));
  auto client = llm::NewHTTPProxyClient(svc.URL(), "pm");
  auto resp = client->Call(core::Context::Background(), hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(wire(resp->Usage), (JSON{{"input_tokens", 5}, {"output_tokens", 2}}));

  ModelStandIn streamSvc;
  // The proxy stream's usage already uses the wire names, and its last chunk may carry usage and
  // done together.
  streamSvc.Enqueue(testsupport::StreamReply(
      "data: {\"delta\":\"hi\"}\n\n"
      "data: {\"usage\":\"not an object\"}\n\n"
      "data: {\"usage\":{\"input_tokens\":6,\"output_tokens\":1,\"cache_read_tokens\":4},\"done\":true}\n\n"));
  auto run = RunStream(*llm::NewHTTPProxyClient(streamSvc.URL(), "pm"), hello());
  ASSERT_TRUE(run.result) << run.result.error().Text();
  ASSERT_EQ(run.chunks.size(), 3u);
  EXPECT_FALSE(run.chunks[1].Usage);  // a usage of the wrong form is ignored, the chunk kept
  ASSERT_TRUE(run.chunks[2].Usage);
  EXPECT_TRUE(run.chunks[2].Done);
  EXPECT_EQ(wire(run.chunks[2].Usage), (JSON{{"input_tokens", 6}, {"output_tokens", 1}, {"cache_read_tokens", 4}}));
  // ToJSON writes done then usage and leaves out the empty fields.
  EXPECT_EQ(core::Dump(llm::ToJSON(run.chunks[2])),
            R"({"done":true,"usage":{"input_tokens":6,"output_tokens":1,"cache_read_tokens":4}})");
}

}  // namespace
