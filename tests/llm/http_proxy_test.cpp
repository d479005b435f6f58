#include "llm/http_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/model_standins.h"

namespace {

using core::JSON;
using testsupport::ModelStandIn;
using testsupport::Msg;
using testsupport::ProxyChunk;
using testsupport::RunStream;

llm::Request hello() {
  llm::Request r;
  // The body carries this prefixed model name unchanged, while the request path uses the client's
  // own model, "my-model".
  r.Model = "proxy:my-model";
  r.Messages = {Msg("user", "hi")};
  return r;
}

llm::StreamChunk delta(std::string d) {
  llm::StreamChunk c;
  c.Delta = std::move(d);
  return c;
}

TEST(HTTPProxyClient, SendsTheRequestRecordAsItIs) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(200, R"({"content":"yes","tool_calls":[{"id":"1","name":"f","arguments":{"a":1}}]})"));
  // The trailing "//" still gives the target "/llm/my-model/call", so extra slashes at the end of
  // the base URL are dropped.
  auto client = llm::NewHTTPProxyClient(svc.URL() + "//", "my-model");
  auto resp = client->Call(core::Context::Background(), hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Content, "yes");
  ASSERT_EQ(resp->ToolCalls.size(), 1u);
  EXPECT_EQ(resp->ToolCalls[0].Args, (JSON{{"a", 1}}));

  auto got = svc.Server().WaitRequest(1);
  EXPECT_EQ(got.Target, "/llm/my-model/call");
  EXPECT_EQ(got.HeaderValue("Content-Type"), "application/json");
  // No Authorization header is sent, and the client is built without any key.
  EXPECT_EQ(got.HeaderValue("Authorization"), std::nullopt);
  // Fields that are left unset are missing from the body, so the minimal request sends only model
  // and messages.
  EXPECT_EQ(got.Body, R"({"model":"proxy:my-model","messages":[{"role":"user","content":"hi"}]})");

  llm::Request full = hello();
  full.Messages.push_back(Msg("assistant", "", "", "", {{"c1", "f", JSON{{"b", 2}, {"a", "<"}}}}));
  full.Tools = {{"f", "F", nullptr}};
  full.SystemPrompt = "sys";
  full.MaxTokens = 10;
  full.Temperature = 0.7;
  ASSERT_TRUE(client->Call(core::Context::Background(), full));
  EXPECT_EQ(svc.Server().WaitRequest(2).Body,
            R"({"model":"proxy:my-model","messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":{"a":"\u003c","b":2}}]}],)"
            R"("tools":[{"name":"f","description":"F","parameters":null}],"system_prompt":"sys","max_tokens":10,"temperature":0.7})");
}

TEST(HTTPProxyClient, CallFailures) {
  // A 200 status does not guarantee success: a body that is not JSON, or one whose "content" is a
  // number, fails with the parse prefix.
  for (auto [status, body, error] : std::vector<std::tuple<int, std::string, std::string>>{
           {500, "model exploded", "proxy LLM error 500: model exploded"},
           {200, "nope", "parse proxy response: "},
           {200, R"({"content":5})", "parse proxy response: "},
       }) {
    ModelStandIn svc;
    svc.Enqueue(testsupport::JSONReply(status, body));
    auto r = llm::NewHTTPProxyClient(svc.URL(), "m")->Call(core::Context::Background(), hello());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), testing::StartsWith(error));
  }
}

TEST(HTTPProxyClient, StreamPassesChunksOnUntilDone) {
  llm::StreamChunk call;
  call.ToolCall = llm::ToolCallResult{"c1", "f", JSON{{"x", true}}};
  llm::StreamChunk done;
  done.Done = true;
  // The body holds a comment line, an event that is not JSON, an empty chunk, a tool call, Done,
  // and then one more delta. Only four chunks arrive: the comment and the broken event are
  // skipped, and nothing after Done is read.
  std::string body = ": comment\n" + ProxyChunk(delta("a")) + "data: {broken\n\n" + ProxyChunk(llm::StreamChunk{}) +
                     ProxyChunk(call) + ProxyChunk(done) + ProxyChunk(delta("never read"));
  for (size_t piece : {size_t{0}, size_t{1}}) {
    ModelStandIn svc;
    svc.Enqueue(testsupport::StreamReply(body, piece));
    auto run = RunStream(*llm::NewHTTPProxyClient(svc.URL() + "/", "m"), hello());
    ASSERT_TRUE(run.result) << run.result.error().Text();
    ASSERT_EQ(run.chunks.size(), 4u);
    EXPECT_EQ(run.chunks[0].Delta, "a");
    EXPECT_EQ(core::Dump(llm::ToJSON(run.chunks[1])), "{}");  // empty chunks pass too
    ASSERT_TRUE(run.chunks[2].ToolCall);
    EXPECT_EQ(run.chunks[2].ToolCall->Args, (JSON{{"x", true}}));
    EXPECT_TRUE(run.chunks[3].Done);
    // The base URL with a trailing "/" still yields the exact stream path.
    EXPECT_EQ(svc.Server().WaitRequest(1).Target, "/llm/m/stream");
  }

  // Without a "done" chunk the stream simply ends with the body; the client adds none.
  ModelStandIn svc;
  // The run below succeeds with exactly the two deltas, "x" then "y".
  svc.Enqueue(testsupport::StreamReply(ProxyChunk(delta("x")) + ProxyChunk(delta("y"))));
  auto run = RunStream(*llm::NewHTTPProxyClient(svc.URL(), "m"), hello());
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.chunks.size(), 2u);
  EXPECT_EQ(run.Text(), "xy");
}

TEST(HTTPProxyClient, StreamFailures) {
  // One full delta, then half an event, then the connection is cut. The run must still fail with a
  // final Error chunk even though "x" was delivered.
  testsupport::ServiceReply cut = testsupport::StreamReply(ProxyChunk(delta("x")) + "data: {\"del", 1);
  cut.cutAfterBody = true;
  // A 70000-character line is refused as too long. The cut case has an empty expected prefix, so
  // any error text passes as long as the run ends with an Error chunk.
  std::vector<std::pair<testsupport::ServiceReply, std::string>> cases = {
      {testsupport::JSONReply(503, "busy"), "proxy LLM stream error 503: busy"},
      {testsupport::StreamReply("data: " + std::string(70000, 'x') + "\n"), "line too long"},
      {cut, ""},
  };
  for (const auto& [reply, error] : cases) {
    ModelStandIn svc;
    svc.Enqueue(reply);
    auto run = RunStream(*llm::NewHTTPProxyClient(svc.URL(), "m"), hello());
    ASSERT_FALSE(run.result) << error;
    ASSERT_TRUE(run.chunks.back().Error);
    EXPECT_THAT(run.chunks.back().Error->Text(), testing::StartsWith(error));
  }
}

}  // namespace
