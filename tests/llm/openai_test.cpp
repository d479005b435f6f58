#include "llm/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/channel.h"
#include "core/text.h"
#include "support/model_standins.h"

namespace {

using core::JSON;
using testing::HasSubstr;
using testsupport::ModelStandIn;
using testsupport::Msg;
using testsupport::OpenAIDelta;
using testsupport::OpenAIDone;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunStream;

// Smallest request the client accepts: one user message and nothing else, so the body it yields is
// the bare model, messages and stream form.
llm::Request hello() {
  llm::Request r;
  r.Messages = {Msg("user", "hi")};
  return r;
}

TEST(OpenAIClient, WritesTheRequestBodyInProtocolOrder) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::StreamReply(testsupport::OpenAITextStream({"ok"})));
  // The base URL is given with a trailing slash, yet the recorded target below has no doubled
  // slash, so the client joins the path without repeating the separator.
  auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL() + "/", "sk-test", "gpt-x");

  llm::Request req;
  // The request's own model is overridden: the body carries the client's "gpt-x", not this value.
  req.Model = "openai:ignored";
  req.SystemPrompt = "Be brief.";
  // One message of each role the body must translate: a user text, an assistant turn with two tool
  // calls (one with null arguments), and a tool reply tied to call_1.
  req.Messages = {
      Msg("user", "Hi <there>"),
      Msg("assistant", "", "", "", {{"call_1", "lookup", JSON{{"q", "x"}, {"a", 1}}}, {"call_2", "now", nullptr}}),
      Msg("tool", "42", "call_1", "lookup"),
  };
  // The second tool has a null schema, which the body replaces with an empty object schema.
  req.Tools = {{"lookup", "Look up", JSON{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
               {"now", "Time", nullptr}};
  req.MaxTokens = 4096;
  req.Temperature = 0.2;
  auto run = RunStream(*client, req);
  ASSERT_TRUE(run.result) << run.result.error().Text();

  RecordedRequest got = svc.Server().WaitRequest(1);
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Target, "/v1/chat/completions");
  EXPECT_EQ(got.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(got.HeaderValue("Authorization"), "Bearer sk-test");
  EXPECT_EQ(got.Body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":"Hi \u003cthere\u003e"},)"
            R"({"role":"assistant","content":"","tool_calls":[)"
            R"({"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"a\":1,\"q\":\"x\"}"}},)"
            R"({"id":"call_2","type":"function","function":{"name":"now","arguments":"null"}}]},)"
            R"({"role":"tool","content":"42","tool_call_id":"call_1","name":"lookup"}],)"
            R"("tools":[{"type":"function","function":{"name":"lookup","description":"Look up",)"
            R"("parameters":{"properties":{"q":{"type":"string"}},"type":"object"}}},)"
            R"({"type":"function","function":{"name":"now","description":"Time",)"
            R"("parameters":{"type":"object","properties":{}}}}],)"
            R"("stream":true,"max_tokens":4096,"temperature":0.2})");
}

TEST(OpenAIClient, MinimalRequestAndKeyHandling) {
  ModelStandIn svc;
  svc.Enqueue(testsupport::JSONReply(200, testsupport::OpenAIAnswer("fine")));
  struct Case {
    std::string key;
    std::optional<std::string> authorization;
  };
  // Keys "ollama" and "" send no Authorization header. The match is case-sensitive, so "Ollama" is
  // sent as a bearer token like any other key.
  std::vector<Case> cases = {{"ollama", std::nullopt}, {"", std::nullopt}, {"Ollama", "Bearer Ollama"}, {"k", "Bearer k"}};
  for (size_t i = 0; i < cases.size(); i++) {
    auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), cases[i].key, "m");
    auto resp = client->Call(core::Context::Background(), hello());
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Content, "fine");
    RecordedRequest got = svc.Server().WaitRequest(i + 1);
    EXPECT_EQ(got.HeaderValue("Authorization"), cases[i].authorization) << "key " << core::Quote(cases[i].key);
    // Call sends "stream":false and leaves out every unset field.
    EXPECT_EQ(got.Body, R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})");
  }
}

TEST(OpenAIClient, CallReadsTheFirstChoice) {
  ModelStandIn svc;
  auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  const auto ctx = core::Context::Background();

  // Tool calls with decodable and undecodable arguments.
  svc.Enqueue(testsupport::JSONReply(
      200, R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
           R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":[1,2]}"}},)"
           R"({"id":"c2","type":"function","function":{"name":"b","arguments":"{broken"}},)"
           R"({"id":"c3","type":"function","function":{"name":"c","arguments":"[1]"}}]},"finish_reason":"tool_calls"},)"
           R"({"message":{"content":"second choice"}}]})"));
  // Only the first of the two choices is read. Its null content comes back as an empty string.
  auto resp = client->Call(ctx, hello());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Content, "");
  ASSERT_EQ(resp->ToolCalls.size(), 3u);
  EXPECT_EQ(resp->ToolCalls[0].ID, "c1");
  EXPECT_EQ(resp->ToolCalls[0].Name, "a");
  EXPECT_EQ(resp->ToolCalls[0].Args, (JSON{{"x", {1, 2}}}));
  // "{broken" cannot be parsed and "[1]" parses but is not an object; both leave Args null rather
  // than failing the call.
  EXPECT_TRUE(resp->ToolCalls[1].Args.is_null());
  EXPECT_TRUE(resp->ToolCalls[2].Args.is_null());

  struct Failure {
    int status;
    std::string body;
    std::string error;  // empty: success with an empty answer
  };
  // An empty choices array or no choices key succeeds with an empty answer. A non-200 status fails
  // as "LLM API error <status>: <raw body>". A body that is not JSON, or whose choices is not an
  // array, fails with a "parse response: " prefix.
  for (const Failure& f : std::vector<Failure>{
           {200, R"({"choices":[]})", ""},
           {200, R"({"id":"x"})", ""},
           {401, R"({"error":{"message":"bad key"}})", R"(LLM API error 401: {"error":{"message":"bad key"}})"},
           {500, "upstream down", "LLM API error 500: upstream down"},
           {200, "not json", "parse response: "},
           {200, R"({"choices":"many"})", "parse response: "},
       }) {
    ModelStandIn one;
    one.Enqueue(testsupport::JSONReply(f.status, f.body));
    auto c = llm::NewOpenAIClient(one.OpenAIBaseURL(), "k", "m");
    auto r = c->Call(ctx, hello());
    if (f.error.empty()) {  // success with an empty answer
      ASSERT_TRUE(r) << f.body << ": " << r.error().Text();
      EXPECT_EQ(r->Content, "");
      EXPECT_TRUE(r->ToolCalls.empty());
    } else {
      ASSERT_FALSE(r) << f.body;
      EXPECT_THAT(r.error().Text(), testing::StartsWith(f.error));
    }
  }
}

// Expected outcome of one streamed body: the joined text, the number of chunks with a non-empty
// delta, and the tool calls in order.
struct StreamCase {
  std::string name;
  std::string body;
  std::string text;
  int deltas;
  std::vector<llm::ToolCallResult> calls;
};

// Each case is paired with a write size: 0 sends the body in one write, 1 sends it one byte at a
// time.
class OpenAIStreamTest : public testing::TestWithParam<std::tuple<StreamCase, size_t>> {};

// All text must come before any tool call, no chunk may carry an error, and exactly one Done must
// arrive, as the last chunk.
TEST_P(OpenAIStreamTest, GivesDeltasThenCallsThenDone) {
  const auto& [c, piece] = GetParam();
  ModelStandIn svc;
  svc.Enqueue(testsupport::StreamReply(c.body, piece));
  auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  auto run = RunStream(*client, hello());
  ASSERT_TRUE(run.result) << run.result.error().Text();
  ASSERT_FALSE(run.chunks.empty());
  EXPECT_TRUE(run.chunks.back().Done);
  int deltas = 0, dones = 0;
  std::vector<llm::ToolCallResult> calls;
  for (const auto& ch : run.chunks) {
    EXPECT_FALSE(ch.Error);
    if (!ch.Delta.empty()) {
      deltas++;
      EXPECT_TRUE(calls.empty()) << "text after a tool call";
    }
    if (ch.ToolCall) calls.push_back(*ch.ToolCall);
    if (ch.Done) dones++;
  }
  EXPECT_EQ(dones, 1);
  EXPECT_EQ(run.Text(), c.text);
  EXPECT_EQ(deltas, c.deltas);
  ASSERT_EQ(calls.size(), c.calls.size());
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].ID, c.calls[i].ID);
    EXPECT_EQ(calls[i].Name, c.calls[i].Name);
    EXPECT_EQ(calls[i].Args, c.calls[i].Args) << calls[i].Args.dump();
  }
}

// Builds one streamed tool-call fragment at index 0. An empty id or name and absent arguments are
// left out, so frag("", "", R"("Paris"})") yields only
// {"index":0,"function":{"arguments":"\"Paris\"}"}}, a continuation of the previous call.
JSON frag(std::string id, std::string name, std::optional<std::string> args) {
  JSON f = {{"index", 0}};
  if (!id.empty()) f["id"] = id;
  JSON fn = JSON::object();
  if (!name.empty()) fn["name"] = name;
  if (args) fn["arguments"] = *args;
  f["function"] = fn;
  return f;
}

// Wraps fragments as the tool_calls list of one delta.
JSON calls(std::vector<JSON> fs) { return JSON{{"tool_calls", fs}}; }

// In twoCalls, an id-less fragment extends call c1, joining {"city": and "Paris"} into
// {"city":"Paris"}, and a new id starts c2. In repeatedIDContinues, a repeated id also extends,
// and a "stop" finish still emits the call. In otherFinishDropsCalls, a "length" finish drops the
// buffered call. In undecodableArgsAreAbsent, truncated arguments give null Args, and a body
// without [DONE] still ends with Done.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OpenAIStreamTest,
    testing::Combine(
        testing::Values(
            StreamCase{"twoPieces", testsupport::OpenAITextStream({"Hel", "lo"}), "Hello", 2, {}},
            StreamCase{"twoCalls",
                       OpenAIDelta({{"content", "Let me see."}}) +
                           OpenAIDelta(calls({frag("c1", "weather", R"({"city":)")})) +
                           OpenAIDelta(calls({frag("", "", R"("Paris"})")})) +
                           OpenAIDelta(calls({frag("c2", "time", R"({"tz":"CET"})")})) +
                           OpenAIDelta(JSON::object(), "tool_calls") + OpenAIDone(),
                       "Let me see.",
                       1,
                       {{"c1", "weather", JSON{{"city", "Paris"}}}, {"c2", "time", JSON{{"tz", "CET"}}}}},
            StreamCase{"repeatedIDContinues",
                       OpenAIDelta(calls({frag("c1", "f", R"({"a")")})) + OpenAIDelta(calls({frag("c1", "", ":1}")})) +
                           OpenAIDelta(JSON::object(), "stop") + OpenAIDone(),
                       "",
                       0,
                       {{"c1", "f", JSON{{"a", 1}}}}},
            StreamCase{"otherFinishDropsCalls",
                       OpenAIDelta(calls({frag("c1", "f", "{}")})) + OpenAIDelta(JSON::object(), "length") + OpenAIDone(),
                       "",
                       0,
                       {}},
            StreamCase{"undecodableArgsAreAbsent",
                       OpenAIDelta(calls({frag("c1", "f", "{\"a\":")})) + OpenAIDelta(JSON::object(), "tool_calls"),
                       "",
                       0,
                       {{"c1", "f", nullptr}}},
            StreamCase{"skipsNoise",
                       ": keep-alive comment\nevent: message\n" + OpenAIDelta({{"content", "a"}}) +
                           "data: not json\n\ndata: {\"choices\":[]}\n\ndata: {\"object\":\"x\"}\n\n"
                           "data:{\"choices\":[{\"delta\":{\"content\":\"no space\"}}]}\n\n" +
                           "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n\n" +
                           OpenAIDelta({{"content", "b"}}) + OpenAIDone() + OpenAIDelta({{"content", "after done"}}),
                       "ab",
                       2,
                       {}},
            StreamCase{"crlfAndNoDone", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n", "x", 1, {}}),
        testing::Values(size_t{0}, size_t{1})),
    [](const auto& info) {
      // In skipsNoise, comment and event lines, non-JSON data, empty choices, objects without
      // choices, non-string content, "data:" with no space and anything after [DONE] are all
      // skipped, leaving "ab" in two deltas. crlfAndNoDone accepts CRLF line ends. Instance names
      // get "_bytewise" for write size 1 and "_whole" for 0.
      return std::get<0>(info.param).name + (std::get<1>(info.param) == 1 ? "_bytewise" : "_whole");
    });

TEST(OpenAIClient, StreamFailuresEndWithOneErrorChunk) {
  const auto ctx = core::Context::Background();
  struct Case {
    std::string name;
    testsupport::ServiceReply reply;
    std::string error;      // the text the error starts with
    bool textBefore;        // deltas come before the error
  };
  testsupport::ServiceReply cut = testsupport::StreamReply(OpenAIDelta({{"content", "par"}}) + "data: {\"cho", 1);
  cut.cutAfterBody = true;
  // A non-2xx status fails before any text. An error object in a data payload stops the stream
  // even though [DONE] follows, and its message is used. An "event: error" frame reports "type:
  // message". A 70000-byte line fails as too long. The cut case expects an empty prefix, so any
  // error text matches.
  std::vector<Case> cases = {
      {"status", testsupport::JSONReply(401, R"({"error":"no"})"), R"(LLM API error 401: {"error":"no"})", false},
      {"errorObject",
       testsupport::StreamReply(OpenAIDelta({{"content", "par"}}) +
                                R"(data: {"error":{"code":400,"message":"Token limit reached"},"choices":[]})" "\n\n" +
                                OpenAIDone()),
       "LLM stream error: Token limit reached", true},
      {"errorEvent",
       testsupport::StreamReply(OpenAIDelta({{"content", "par"}}) +
                                "event: error\ndata: {\"error\":{\"type\":\"server_error\",\"message\":\"boom\"}}\n\n"),
       "LLM stream error: server_error: boom", true},
      {"lineTooLong", testsupport::StreamReply(OpenAIDelta({{"content", "par"}}) + "data: " + std::string(70000, 'x') + "\n"),
       "line too long", true},
      {"cutMidStream", cut, "", true},
  };
  for (const auto& c : cases) {
    ModelStandIn svc;
    svc.Enqueue(c.reply);
    auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
    auto run = RunStream(*client, hello(), ctx);
    ASSERT_FALSE(run.result) << c.name;
    ASSERT_FALSE(run.chunks.empty()) << c.name;
    const auto& last = run.chunks.back();
    ASSERT_TRUE(last.Error) << c.name;
    // The error chunk and the returned result carry the same error text.
    EXPECT_EQ(last.Error->Text(), run.result.error().Text()) << c.name;
    EXPECT_THAT(last.Error->Text(), testing::StartsWith(c.error)) << c.name;
    int errors = 0;
    for (const auto& ch : run.chunks) errors += ch.Error ? 1 : 0;
    EXPECT_EQ(errors, 1) << c.name;
    // A cut connection may lose the bytes still in flight, so only the error is certain there.
    if (c.name != std::string("cutMidStream")) {
      EXPECT_EQ(run.Text(), c.textBefore ? "par" : "") << c.name;
    }
    if (!c.textBefore) {
      // A failure before the stream starts leaves the error chunk as the only chunk.
      EXPECT_EQ(run.chunks.size(), 1u) << c.name;
    }
  }
}

TEST(OpenAIClient, RefusedConnectionFailsTheStream) {
  std::string url;
  {
    ModelStandIn gone;
    url = gone.OpenAIBaseURL();
  }
  auto client = llm::NewOpenAIClient(url, "k", "m");
  auto run = RunStream(*client, hello());
  ASSERT_FALSE(run.result);
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_THAT(run.chunks[0].Error->Text(), HasSubstr("connection refused"));
  // The error names the method and the full URL, built from the base URL plus "/chat/completions".
  EXPECT_THAT(run.chunks[0].Error->Text(), testing::StartsWith("Post \"" + url + "/chat/completions\": "));
}

// Cancelling the run's context aborts a stream whose service has gone silent.
TEST(OpenAIClient, CancellationAbortsASilentStream) {
  std::promise<bool> peerClosed;
  ModelStandIn svc;
  testsupport::ServiceReply silent;
  // Writes one delta, then blocks until the client drops the connection; peerClosed records
  // whether that happened.
  silent.custom = [&](const RecordedRequest&, Reply& reply) {
    reply.Start(200, {{"Content-Type", "text/event-stream"}});
    reply.Write(OpenAIDelta({{"content", "first"}}));
    peerClosed.set_value(reply.WaitPeerClosed());
  };
  svc.Enqueue(silent);
  auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  llm::ChunkQueue q(64);
  core::Result<> result;
  // The context is copied into the thread so Stream holds its own handle while this thread cancels
  // it.
  std::thread task([&, ctx = ctx] { result = client->Stream(ctx, hello(), q); });
  auto first = q.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Delta, "first");
  // Cancelling only after the first delta is seen guarantees the stream is open and silent, not
  // still connecting.
  cancel();
  // Collects the chunks that follow until the queue yields no more.
  auto rest = testsupport::Drain(q);
  task.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::Canceled()));
  ASSERT_FALSE(rest.empty());
  ASSERT_TRUE(rest.back().Error);
  EXPECT_TRUE(rest.back().Error->Is(core::Canceled()));
  // The client must close its side of the connection rather than leave the handler blocked.
  EXPECT_TRUE(peerClosed.get_future().get());
}

// The service sends one piece and waits until the consumer has seen it before sending
// the next: only a client that forwards pieces as they arrive gets to the end.
TEST(OpenAIClient, ForwardsEachPieceAsItArrives) {
  // Capacity 1 carries one acknowledgement at a time from the consumer to the service.
  core::Channel<std::string> seen(1);
  ModelStandIn svc;
  testsupport::ServiceReply lockstep;
  lockstep.custom = [&](const RecordedRequest&, Reply& reply) {
    reply.Start(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 4; i++) {
      std::string piece = fmt::format("p{} ", i);
      reply.Write(OpenAIDelta({{"content", piece}}));
      // Waits for the consumer to echo this exact piece, bounded by the reply's context. A missing
      // or wrong echo ends the reply early, so the text would fall short of all four pieces.
      auto ack = seen.Receive(reply.Context());
      if (!ack || *ack != piece) return;
    }
    reply.Write(OpenAIDelta(JSON::object(), "stop") + OpenAIDone());
    reply.End();
  };
  svc.Enqueue(lockstep);
  auto client = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  llm::ChunkQueue q(64);
  core::Result<> result;
  std::thread task([&] { result = client->Stream(core::Context::Background(), hello(), q); });
  std::string text;
  // Reads until Receive yields nothing, echoing each delta back to the service before taking the
  // next.
  while (auto c = q.Receive()) {
    if (!c->Delta.empty()) {
      text += c->Delta;
      ASSERT_TRUE(seen.Send(core::Context::Background(), c->Delta));
    }
  }
  task.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(text, "p0 p1 p2 p3 ");
}

// The decoder alone, for the lines that matter to it.
TEST(OpenAIStreamDecoder, EventNameAppliesUntilTheBlankLine) {
  std::vector<llm::StreamChunk> got;
  // The sink collects every chunk the decoder emits and always succeeds.
  llm::OpenAIStreamDecoder d([&](llm::StreamChunk c) -> core::Result<> {
    got.push_back(std::move(c));
    return {};
  });
  ASSERT_TRUE(d.Line("event: error"));
  // The blank line ends the event, so the "error" name no longer applies.
  ASSERT_TRUE(d.Line(""));
  // The event name ended with its event: this payload is an ordinary one.
  auto r = d.Line(R"(data: {"choices":[{"delta":{"content":"ok"}}]})");
  ASSERT_TRUE(r);
  // An ordinary payload succeeds, with a false value, and emits one chunk.
  EXPECT_FALSE(*r);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(d.Line("event: error"));
  // With no blank line in between, the "error" name still applies, so even the non-JSON payload
  // "overloaded" is taken as the error text, unchanged.
  auto fail = d.Line("data: overloaded");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Text(), "LLM stream error: overloaded");
}

}  // namespace
