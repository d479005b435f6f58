// Answers nested deeper than the JSON reading limit: every client refuses them as a
// failed call, and tool-call argument texts that deep count as undecodable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/anthropic.h"
#include "llm/http_proxy.h"
#include "llm/openai.h"
#include "support/model_standins.h"

namespace {

using core::JSON;
using testsupport::AnthropicEvent;
using testsupport::ModelStandIn;
using testsupport::Msg;
using testsupport::OpenAIDelta;
using testsupport::RunStream;

llm::Request hello() {
  llm::Request r;
  r.Model = "m";
  r.Messages = {Msg("user", "hi")};
  return r;
}

// depth objects {"a":...} around 1.
std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; i++) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Provider {
  std::string name;
  std::function<std::shared_ptr<llm::Client>(const ModelStandIn&)> client;
  std::string callError;  // what a failed reading of a whole answer starts with
  std::string textEvent;  // a stream event that gives the text "par"
};

std::vector<Provider> providers() {
  llm::StreamChunk par;
  par.Delta = "par";
  return {
      {"openai", [](const ModelStandIn& s) { return llm::NewOpenAIClient(s.OpenAIBaseURL(), "k", "m"); },
       "parse response: ", OpenAIDelta({{"content", "par"}})},
      {"anthropic", [](const ModelStandIn& s) { return llm::NewAnthropicClient("k", "m", s.URL()); },
       "parse response: ",
       AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "par"}}}})},
      {"proxy", [](const ModelStandIn& s) { return llm::NewHTTPProxyClient(s.URL(), "m"); }, "parse proxy response: ",
       testsupport::ProxyChunk(par)},
  };
}

TEST(DeepJSONAnswers, AWholeAnswerNestedTooDeepFailsTheCall) {
  for (const auto& p : providers()) {
    ModelStandIn svc;
    svc.Enqueue(testsupport::JSONReply(200, R"({"content":)" + nestedArrays(150000) + "}"));
    auto r = p.client(svc)->Call(core::Context::Background(), hello());
    ASSERT_FALSE(r) << p.name;
    EXPECT_EQ(r.error().Text(), p.callError + "nesting deeper than 256 levels") << p.name;
  }
}

TEST(DeepJSONAnswers, AStreamEventNestedTooDeepFailsTheStream) {
  // One event line within the line limit, yet far deeper than reading allows.
  std::string deepEvent = "data: {\"type\":" + nestedArrays(30000) + "}\n\n";
  for (const auto& p : providers()) {
    ModelStandIn svc;
    svc.Enqueue(testsupport::StreamReply(p.textEvent + deepEvent + p.textEvent));
    auto run = RunStream(*p.client(svc), hello());
    ASSERT_FALSE(run.result) << p.name;
    EXPECT_EQ(run.result.error().Text(), "parse stream event: nesting deeper than 256 levels") << p.name;
    ASSERT_FALSE(run.chunks.empty()) << p.name;
    ASSERT_TRUE(run.chunks.back().Error) << p.name;
    EXPECT_EQ(run.Text(), "par") << p.name;
  }
}

// Argument texts are decoded on their own; at the limit they are objects, past it absent.
TEST(DeepJSONAnswers, ArgumentTextsNestedTooDeepAreUndecodable) {
  const size_t limit = core::kMaxJSONDepth;
  struct Case {
    std::string name;
    size_t depth;
  } depths[] = {{"atTheLimit", limit}, {"pastTheLimit", limit + 1}, {"farPast", 100000}};
  for (const auto& d : depths) {
    std::string args = nestedObjects(d.depth);
    const bool decodable = d.depth <= limit;

    // OpenAI answer: the arguments are a JSON text inside the message.
    {
      ModelStandIn svc;
      JSON call = {{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", args}}}};
      JSON choice = {{"message", {{"tool_calls", JSON::array({call})}}}};
      JSON body = {{"choices", JSON::array({choice})}};
      svc.Enqueue(testsupport::JSONReply(200, core::Dump(body)));
      auto r = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m")->Call(core::Context::Background(), hello());
      ASSERT_TRUE(r) << d.name << ": " << r.error().Text();
      ASSERT_EQ(r->ToolCalls.size(), 1u);
      EXPECT_EQ(r->ToolCalls[0].Args.is_object(), decodable) << "openai call " << d.name;
    }

    // OpenAI stream: the text arrives in fragments, together longer than one event line may be.
    {
      std::string stream;
      const size_t piece = 20000;
      for (size_t at = 0; at < args.size(); at += piece) {
        JSON frag = {{"index", 0}, {"function", {{"arguments", args.substr(at, piece)}}}};
        if (at == 0) {
          frag["id"] = "c1";
          frag["function"]["name"] = "f";
        }
        stream += OpenAIDelta({{"tool_calls", JSON::array({frag})}});
      }
      stream += OpenAIDelta(JSON::object(), "tool_calls") + testsupport::OpenAIDone();
      ModelStandIn svc;
      svc.Enqueue(testsupport::StreamReply(stream));
      auto run = RunStream(*llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m"), hello());
      ASSERT_TRUE(run.result) << d.name << ": " << run.result.error().Text();
      ASSERT_TRUE(run.chunks.at(0).ToolCall) << d.name;
      EXPECT_EQ(run.chunks[0].ToolCall->Args.is_object(), decodable) << "openai stream " << d.name;
    }

    // Anthropic stream: the input comes as partial JSON texts.
    {
      std::string stream = AnthropicEvent({{"type", "content_block_start"}, {"index", 0},
                                           {"content_block", {{"type", "tool_use"}, {"id", "c1"}, {"name", "f"}, {"input", JSON::object()}}}});
      const size_t piece = 20000;
      for (size_t at = 0; at < args.size(); at += piece)
        stream += AnthropicEvent({{"type", "content_block_delta"}, {"index", 0},
                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", args.substr(at, piece)}}}});
      stream += AnthropicEvent({{"type", "content_block_stop"}, {"index", 0}}) + AnthropicEvent({{"type", "message_stop"}});
      ModelStandIn svc;
      svc.Enqueue(testsupport::StreamReply(stream));
      auto run = RunStream(*llm::NewAnthropicClient("k", "m", svc.URL()), hello());
      ASSERT_TRUE(run.result) << d.name << ": " << run.result.error().Text();
      ASSERT_TRUE(run.chunks.at(0).ToolCall) << d.name;
      EXPECT_EQ(run.chunks[0].ToolCall->Args.is_object(), decodable) << "anthropic stream " << d.name;
    }
  }
}

}  // namespace
