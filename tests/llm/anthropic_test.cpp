#include "llm/anthropic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/model_standins.h"

namespace {

using core::JSON;
using testsupport::AnthropicEvent;
using testsupport::ModelStandIn;
using testsupport::Msg;
using testsupport::RecordedRequest;
using testsupport::RunStream;

llm::Request hello() {
  llm::Request r;
  r.Messages = {Msg("user", "hi")};
  return r;
}

TEST(AnthropicClient, WritesTheRequestBodyInProtocolOrder) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(200, testsupport::AnthropicAnswer("ok")));
  // The base URL ends in "/", yet the request target is still "/v1/messages" with no doubled
  // slash.
  auto client = llm::NewAnthropicClient("sk-ant", "claude-x", svc.URL() + "/");

  llm::Request req;
  req.SystemPrompt = "Be brief.";
  // The system-role messages here are not kept in "messages". They are appended to the system
  // prompt in order, separated by blank lines.
  req.Messages = {
      Msg("system", "From a hook"),
      Msg("user", "Hi"),
      Msg("assistant", "Let me check", "", "", {{"call_1", "lookup", JSON{{"q", "x"}}}, {"call_2", "now", nullptr}}),
      Msg("tool", "42", "call_1"),
      Msg("tool", "noon", "call_2"),
      Msg("assistant", "", "", "", {{"call_3", "now", JSON::object()}}),
      Msg("system", "Summary so far"),
  };
  req.Tools = {{"lookup", "Look up", JSON{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
               {"now", "Time", nullptr}};
  req.Temperature = 0.5;  // not sent
  auto resp = client->Call(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();

  RecordedRequest got = svc.Server().WaitRequest(1);
  EXPECT_EQ(got.Target, "/v1/messages");
  EXPECT_EQ(got.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(got.HeaderValue("x-api-key"), "sk-ant");
  EXPECT_EQ(got.HeaderValue("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got.HeaderValue("Authorization"), std::nullopt);
  // The key order is fixed: model, messages, system, max_tokens, stream, tools. max_tokens
  // defaults to 4096 when unset.
  EXPECT_EQ(got.Body,
            R"({"model":"claude-x","messages":[{"role":"user","content":"Hi"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"Let me check"},)"
            R"({"type":"tool_use","id":"call_1","name":"lookup","input":{"q":"x"}},)"
            R"({"type":"tool_use","id":"call_2","name":"now","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"42"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_2","content":"noon"}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"call_3","name":"now","input":{}}]}],)"
            R"("system":"Be brief.\n\nFrom a hook\n\nSummary so far","max_tokens":4096,"stream":false,)"
            R"("tools":[{"name":"lookup","description":"Look up","input_schema":{"properties":{"q":{"type":"string"}},"type":"object"}},)"
            R"({"name":"now","description":"Time","input_schema":{"type":"object","properties":{}}}]})");
}

TEST(AnthropicClient, MinimalRequestSendsTheKeyEvenWhenEmpty) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(200, testsupport::AnthropicAnswer("ok")));
  auto client = llm::NewAnthropicClient("", "m", svc.URL());
  auto req = hello();
  // A set MaxTokens replaces the 4096 default.
  req.MaxTokens = 2000;
  ASSERT_TRUE(client->Call(core::Context::Background(), req));
  auto got = svc.Server().WaitRequest(1);
  // The key header is sent even with an empty value.
  EXPECT_EQ(got.HeaderValue("x-api-key"), "");
  // Without a system prompt or tools, the "system" and "tools" keys are left out entirely.
  EXPECT_EQ(got.Body, R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":2000,"stream":false})");
}

TEST(AnthropicClient, CallJoinsTextBlocksAndReadsToolUse) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(
      200, R"({"content":[{"type":"text","text":"Hello, "},{"type":"thinking","thinking":"hm"},{"type":"text","text":"world"},)"
           R"({"type":"tool_use","id":"t1","name":"f","input":{"a":1}},{"type":"tool_use","id":"t2","name":"g","input":"x"}],)"
           R"("stop_reason":"tool_use"})"));
  auto client = llm::NewAnthropicClient("k", "m", svc.URL());
  auto resp = client->Call(core::Context::Background(), hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  // Text blocks are joined with no separator, and thinking blocks are skipped.
  EXPECT_EQ(resp->Content, "Hello, world");
  ASSERT_EQ(resp->ToolCalls.size(), 2u);
  EXPECT_EQ(resp->ToolCalls[0].ID, "t1");
  EXPECT_EQ(resp->ToolCalls[0].Args, (JSON{{"a", 1}}));
  // A tool_use input that is not an object, here the string "x", comes back as null arguments.
  EXPECT_TRUE(resp->ToolCalls[1].Args.is_null());

  // A non-200 status reports the status and raw body. A 200 reply that is not valid JSON fails
  // with a "parse response" error.
  for (auto [status, body, error] : std::vector<std::tuple<int, std::string, std::string>>{
           {529, R"({"type":"error","error":{"type":"overloaded_error"}})",
            R"(Anthropic API error 529: {"type":"error","error":{"type":"overloaded_error"}})"},
           {200, "{", "parse response: "},
       }) {
    ModelStandIn one;
    one.Enqueue(testsupport::JSONReply(status, body));
    auto r = llm::NewAnthropicClient("k", "m", one.URL())->Call(core::Context::Background(), hello());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), testing::StartsWith(error));
  }
}

// Builds an event stream covering every kind of event the client must handle, ending with a stray
// delta after message_stop.
std::string toolUseStream() {
  std::string s = AnthropicEvent({{"type", "message_start"}, {"message", {{"id", "m"}}}});
  s += AnthropicEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  // A ping event must produce no chunk.
  s += AnthropicEvent({{"type", "ping"}});
  for (const char* t : {"Checking", " now"})
    s += AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
  s += AnthropicEvent({{"type", "content_block_stop"}, {"index", 0}});
  s += AnthropicEvent({{"type", "content_block_start"},
                       {"index", 1},
                       {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "weather"}, {"input", JSON::object()}}}});
  // The tool input arrives as three partial JSON pieces that only form {"city":"Paris"} once
  // concatenated.
  for (const char* p : {"{\"city\":", " \"Par", "is\"}"})
    s += AnthropicEvent(
        {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}});
  s += AnthropicEvent({{"type", "content_block_stop"}, {"index", 1}});
  // A tool without parameters streams only an empty piece of input.
  s += AnthropicEvent({{"type", "content_block_start"},
                       {"index", 2},
                       {"content_block", {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "now"}, {"input", JSON::object()}}}});
  s += AnthropicEvent(
      {{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", ""}}}});
  s += AnthropicEvent({{"type", "content_block_stop"}, {"index", 2}});
  s += AnthropicEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}});
  s += AnthropicEvent({{"type", "message_stop"}});
  // This delta comes after message_stop and has no index, so it must produce no chunk.
  s += AnthropicEvent({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "after stop"}}}});
  return s;
}

TEST(AnthropicClient, StreamGivesTextThenToolCallsThenDone) {
  // The same stream is played back with piece set to 0 and to 1, and both must yield the same five
  // chunks.
  for (size_t piece : {size_t{0}, size_t{1}}) {
    ModelStandIn svc;
    svc.Enqueue(testsupport::StreamReply(toolUseStream(), piece));
    auto client = llm::NewAnthropicClient("k", "m", svc.URL());
    auto run = RunStream(*client, hello());
    ASSERT_TRUE(run.result) << run.result.error().Text();
    // Five chunks: two text deltas, one per finished tool call, and a final Done. The ping and the
    // delta after stop add nothing.
    ASSERT_EQ(run.chunks.size(), 5u) << "piece " << piece;
    EXPECT_EQ(run.chunks[0].Delta, "Checking");
    EXPECT_EQ(run.chunks[1].Delta, " now");
    ASSERT_TRUE(run.chunks[2].ToolCall);
    EXPECT_EQ(run.chunks[2].ToolCall->ID, "toolu_1");
    EXPECT_EQ(run.chunks[2].ToolCall->Name, "weather");
    EXPECT_EQ(run.chunks[2].ToolCall->Args, (JSON{{"city", "Paris"}}));
    ASSERT_TRUE(run.chunks[3].ToolCall);
    EXPECT_EQ(run.chunks[3].ToolCall->ID, "toolu_2");
    // One empty input piece gives an empty object, not null.
    EXPECT_EQ(run.chunks[3].ToolCall->Args, JSON::object());
    EXPECT_TRUE(run.chunks[4].Done);
    auto got = svc.Server().WaitRequest(1);
    // A streamed call sets "stream":true in the body.
    EXPECT_THAT(got.Body, testing::HasSubstr(R"("max_tokens":4096,"stream":true)"));
  }
}

TEST(AnthropicClient, StreamEndsWithoutDoneWhenTheBodyEnds) {
  ModelStandIn svc;
  std::string body = testsupport::AnthropicTextStream({"a", "b"});
  // Cutting the body just before message_stop leaves the two text deltas.
  body = body.substr(0, body.find("event: message_stop"));
  svc.Enqueue(testsupport::StreamReply(body));
  auto run = RunStream(*llm::NewAnthropicClient("k", "m", svc.URL()), hello());
  ASSERT_TRUE(run.result);
  // Only the two text chunks arrive, with no Done, and the result still counts as success when the
  // body simply ends.
  ASSERT_EQ(run.chunks.size(), 2u);
  EXPECT_EQ(run.Text(), "ab");
}

TEST(AnthropicClient, StreamFailuresEndWithOneErrorChunk) {
  // The first 400 bytes of a one-delta stream are sent, after which the connection is dropped.
  testsupport::ServiceReply cut = testsupport::StreamReply(testsupport::AnthropicTextStream({"par"}).substr(0, 400), 1);
  cut.cutAfterBody = true;
  // One delta goes out before each failure, so the error chunk must follow a normal text chunk.
  std::string started = AnthropicEvent(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "par"}}}});
  struct Case {
    std::string name;
    testsupport::ServiceReply reply;
    std::string error;
  };
  // The "cut" case expects an empty prefix, so only the presence of the error chunk is checked,
  // not its text.
  std::vector<Case> cases = {
      {"status", testsupport::JSONReply(401, R"({"error":"key"})"), R"(Anthropic API error 401: {"error":"key"})"},
      {"errorEvent",
       testsupport::StreamReply(started + "event: error\ndata: {\"type\": \"error\", \"error\": {\"type\": "
                                          "\"overloaded_error\", \"message\": \"Overloaded\"}}\n\n"),
       "Anthropic stream error: overloaded_error: Overloaded"},
      {"lineTooLong", testsupport::StreamReply(started + "data: " + std::string((1 << 20) + 10, 'x') + "\n"),
       "line too long"},
      {"cut", cut, ""},
  };
  for (const auto& c : cases) {
    ModelStandIn svc;
    svc.Enqueue(c.reply);
    auto run = RunStream(*llm::NewAnthropicClient("k", "m", svc.URL()), hello());
    ASSERT_FALSE(run.result) << c.name;
    ASSERT_FALSE(run.chunks.empty());
    // Every case ends with exactly one error chunk, and no earlier chunk carries an error or Done.
    ASSERT_TRUE(run.chunks.back().Error) << c.name;
    EXPECT_THAT(run.chunks.back().Error->Text(), testing::StartsWith(c.error)) << c.name;
    for (size_t i = 0; i + 1 < run.chunks.size(); i++) {
      EXPECT_FALSE(run.chunks[i].Error) << c.name;
      EXPECT_FALSE(run.chunks[i].Done) << c.name;
    }
  }
}

// A run whose time is up while the service has not even answered gets the deadline's
// error as its one chunk, and the service sees the connection dropped.
TEST(AnthropicClient, DeadlineEndsASilentCall) {
  std::promise<bool> peerClosed;
  ModelStandIn svc;
  testsupport::ServiceReply silent;
  silent.custom = [&](const RecordedRequest&, testsupport::Reply& reply) { peerClosed.set_value(reply.WaitPeerClosed()); };
  svc.Enqueue(silent);
  // The 50ms deadline passes long before the silent service would reply.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  auto run = RunStream(*llm::NewAnthropicClient("k", "m", svc.URL()), hello(), ctx);
  // cancel is called after the run only to release the timeout's resources.
  cancel();
  ASSERT_FALSE(run.result);
  // The result's error matches the deadline error itself.
  EXPECT_TRUE(run.result.error().Is(core::DeadlineExceeded()));
  ASSERT_EQ(run.chunks.size(), 1u);
  // The single chunk's text names the POST target and then gives the deadline message.
  EXPECT_EQ(run.chunks[0].Error->Text(),
            fmt::format("Post \"{}/v1/messages\": context deadline exceeded", svc.URL()));
  EXPECT_TRUE(peerClosed.get_future().get());
}

}  // namespace
