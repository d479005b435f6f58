// Running agents end to end over real sockets: invoke and stream against a stand-in
// model provider, with tool calls run in parallel, external tools, the iteration limit,
// model errors, clients that hang up, and the recorded provider streams.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_server.h"
#include "core/channel.h"
#include "support/http_test_server.h"
#include "support/recordings.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::StreamReply;
using namespace std::chrono_literals;

const std::string kHello = R"({"messages":[{"role":"user","content":"hello"}]})";

TEST(Runs, InvokeAnswersWithTheFinalStateAndStoresTheTrace) {
  AgentServer s;
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"Hi", " there"})));
  // The second reply serves the follow-up invoke on the same thread.
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"Again"})));
  auto r = s.Do("POST", "/agents/chat/invoke", kHello);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  // The whole body is matched: keys in sorted order, a generated thread id of 16 to 20 digits, a
  // trace id of 32 hex digits and a trailing newline.
  EXPECT_THAT(r->Body, MatchesRegex(R"(\{"files":\{\},"interrupted":false,"interrupted_args":null,)"
                                    R"("interrupted_tool":null,"response":"Hi there","structured_response":null,)"
                                    R"("thread_id":"[0-9]{16,20}","todos":\[\],"tool_calls":\[\],"trace_id":"[0-9a-f]{32}"\}
)"));
  core::JSON reply = Body(*r);

  // The provider got the system prompt, the message and the model name.
  auto sent = core::JSON::parse(s.model.Requests().at(0).Body);
  EXPECT_EQ(sent["model"], "gpt-test");
  // The first message sent is the agent's system prompt, ahead of the user's message.
  EXPECT_EQ(sent["messages"][0], (core::JSON{{"content", "You chat."}, {"role", "system"}}));

  auto t = s.Do("GET", "/agents/traces/" + reply["trace_id"].get<std::string>());
  ASSERT_EQ(t->Status, 200);
  core::JSON trace = Body(*t);
  EXPECT_EQ(trace["method"], "invoke");
  EXPECT_EQ(trace["agent_id"], "chat");
  EXPECT_EQ(trace["thread_id"], reply["thread_id"]);
  // message_count 2 is the user's message plus the model's answer; the system prompt is not
  // counted.
  EXPECT_EQ(trace["output"], (core::JSON{{"message_count", 2}}));

  // The same thread id continues the conversation.
  auto again = s.Do("POST", "/agents/chat/invoke",
                    R"({"thread_id":")" + reply["thread_id"].get<std::string>() +
                        R"(","messages":[{"role":"user","content":"more"}]})");
  EXPECT_EQ(Body(*again)["response"], "Again");
  // Four messages: the system prompt, the first user message, the earlier answer and the new user
  // message, so the thread kept its history.
  EXPECT_EQ(core::JSON::parse(s.model.Requests().at(1).Body)["messages"].size(), 4u);
}

TEST(Runs, RequestErrorsComeBeforeAnyRun) {
  AgentServer s;
  // Each case is a request that must fail before the model is called. The nope cases show the
  // order of checks: invoke looks up the agent first, stream checks the messages first, and resume
  // checks the decision before it looks for the run.
  struct Case {
    std::string method, target, body;
    int status;
    std::string body_out;
  } cases[] = {
      {"GET", "/agents/chat/invoke", "", 405, "Method not allowed\n"},
      {"POST", "/agents/chat/invoke", "", 400, "{\"error\":\"invalid JSON: unexpected end of JSON input\"}\n"},
      {"POST", "/agents/chat/invoke", R"({"messages":[]})", 400, "{\"error\":\"messages must not be empty\"}\n"},
      {"POST", "/agents/nope/invoke", R"({"messages":[]})", 404, "{\"error\":\"agent template \\\"nope\\\" not found\"}\n"},
      {"POST", "/agents/nope/stream", R"({"messages":[]})", 400, "{\"error\":\"messages must not be empty\"}\n"},
      {"POST", "/agents/nope/stream", kHello, 404, "{\"error\":\"agent template \\\"nope\\\" not found\"}\n"},
      {"GET", "/agents/chat/stream", "", 405, "Method not allowed\n"},
      {"POST", "/agents/x/resume", "", 400, "{\"error\":\"invalid JSON: unexpected end of JSON input\"}\n"},
      {"POST", "/agents/x/resume", R"({"run_id":"nope","decision":"approve"})", 404, "{\"error\":\"run not found\"}\n"},
      {"POST", "/agents/x/resume", R"({"decision":"approve"})", 400, "{\"error\":\"run_id is required\"}\n"},
      {"POST", "/agents/x/resume", R"({"run_id":"r","decision":"maybe"})", 400,
       "{\"error\":\"decision must be \\\"approve\\\", \\\"reject\\\" or \\\"edit\\\"\"}\n"},
      {"POST", "/agents/chat/runs/nope/cancel", "", 404, "{\"error\":\"run not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r->Body, c.body_out) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_TRUE(s.model.Requests().empty());
}

TEST(Runs, StreamSendsTheRunsEventsAndEndsWithDone) {
  AgentServer s;
  // The first reply asks for two tools in one turn, so both run in parallel.
  s.model.Enqueue(StreamReply(OpenAIToolCallStream({{"call_1", "calculate", R"({"expression":"6*7"})"},
                                                    {"call_2", "current_datetime", "{}"}})));
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"It is ", "42"})));
  auto r = s.Do("POST", "/agents/chat/stream", R"({"thread_id":"t-stream","messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
  auto events = ParseEvents(r->Body);
  // Eleven events: the first call's model start and end; four tool events; the second call's
  // start, two chunks and end; and done.
  ASSERT_EQ(events.size(), 11u) << r->Body;
  EXPECT_EQ(events[0].name, "on_chat_model_start");
  EXPECT_EQ(events[1].name, "on_chat_model_end");
  // Both tools run at once: their start and end events interleave in any order.
  std::map<std::string, core::JSON> starts, ends;
  // Indexes 2 to 5 hold the tool events in whatever order they finished. They are keyed by run_id,
  // which is the tool call id.
  for (size_t i = 2; i < 6; ++i) {
    const auto& e = events[i];
    if (e.name == "on_tool_start") starts[e.data["run_id"]] = e.data;
    else if (e.name == "on_tool_end") ends[e.data["run_id"]] = e.data;
  }
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(core::Dump(starts["call_1"]),
            R"({"data":{"input":{"expression":"6*7"}},"event":"on_tool_start","name":"calculate","run_id":"call_1"})");
  EXPECT_EQ(core::Dump(ends["call_1"]), R"({"data":{"output":"42"},"event":"on_tool_end","name":"calculate","run_id":"call_1"})");
  EXPECT_THAT(ends["call_2"]["data"]["output"].get<std::string>(), StartsWith("UTC: "));
  EXPECT_EQ(core::Dump(events[6].data), R"({"event":"on_chat_model_start","name":"openai:gpt-test"})");
  EXPECT_EQ(core::Dump(events[7].data),
            R"({"data":{"chunk":{"content":"It is "}},"event":"on_chat_model_stream","name":"openai:gpt-test"})");
  EXPECT_EQ(events[8].data["data"]["chunk"]["content"], "42");
  EXPECT_EQ(events[9].name, "on_chat_model_end");
  ASSERT_EQ(events[10].name, "done");
  EXPECT_EQ(events[10].data["thread_id"], "t-stream");
  EXPECT_TRUE(events[10].data["total_duration_ms"].is_number_integer());

  // The tool results went back to the model in call order, and the trace is stored.
  auto second = core::JSON::parse(s.model.Requests().at(1).Body)["messages"];
  // Messages 0 to 2 are the system prompt, the user message and the assistant's tool calls.
  // Messages 3 and 4 are the results in call order, whatever order the tools finished in.
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  EXPECT_EQ(second[3]["content"], "42");
  EXPECT_EQ(second[4]["tool_call_id"], "call_2");
  auto trace = Body(*s.Do("GET", "/agents/traces/" + events[10].data["trace_id"].get<std::string>()));
  EXPECT_EQ(trace["method"], "stream");
  // A run that succeeded has no error key in its trace.
  EXPECT_FALSE(trace.contains("error"));
}

TEST(Runs, ExternalToolsAreCalledAtTheCallersService) {
  AgentServer s;
  // The caller's service answers with the city from the args it was sent, so the tool result can
  // be traced back to the model's arguments.
  testsupport::HTTPTestServer callback([](const testsupport::RecordedRequest& req, testsupport::Reply& reply) {
    reply.Send(200, R"({"result":"sunny in )" + core::JSON::parse(req.Body)["args"]["city"].get<std::string>() + R"("})",
               "application/json");
  });
  auto reg = s.Do("POST", "/agents/tools/register",
                  R"({"name":"weather","description":"Weather","parameters":{"type":"object"},"callback_url":")" +
                      callback.URL() + R"("})");
  ASSERT_EQ(reg->Status, 200) << reg->Body;
  s.model.Enqueue(StreamReply(OpenAIToolCallStream({{"w1", "weather", R"({"city":"Oslo"})"}})));
  s.model.Enqueue(StreamReply(testsupport::OpenAITextStream({"Sunny."})));
  auto r = s.Do("POST", "/agents/chat/invoke", kHello);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(Body(*r)["response"], "Sunny.");
  auto first = core::JSON::parse(s.model.Requests().at(0).Body);
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  // The registered tool is among the tools offered to the model.
  EXPECT_THAT(offered, testing::Contains("weather"));
  // Message 3 of the second request is the callback's result value, not its whole JSON body.
  EXPECT_EQ(core::JSON::parse(s.model.Requests().at(1).Body)["messages"][3]["content"], "sunny in Oslo");
  // The call is posted to the callback URL with /tools/<name> appended.
  EXPECT_EQ(callback.Requests().at(0).Path, "/tools/weather");
}

TEST(Runs, TheIterationLimitEndsARunWithAnEmptyResponse) {
  AgentServer s;
  // Only this one reply, a tool call, is queued.
  s.model.Enqueue(StreamReply(OpenAIToolCallStream({{"c", "calculate", R"({"expression":"1+1"})"}})));
  auto r = s.Do("POST", "/agents/chat/invoke", kHello);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(Body(*r)["response"], "");
  // The run stops at 25 model requests and answers 200 with an empty response instead of an error.
  EXPECT_EQ(s.model.Requests().size(), 25u);
}

TEST(Runs, AModelErrorFailsTheRunAndItsTraceKeepsTheError) {
  AgentServer s;
  s.model.Enqueue(testsupport::JSONReply(500, R"({"error":{"message":"boom"}})"));
  auto r = s.Do("POST", "/agents/chat/invoke", kHello);
  ASSERT_EQ(r->Status, 500);
  std::string err = Body(*r)["error"];
  // The error is prefixed with the step that failed and keeps the provider's message.
  EXPECT_THAT(err, StartsWith("LLM call: "));
  EXPECT_THAT(err, HasSubstr("boom"));

  auto st = s.Do("POST", "/agents/chat/stream", kHello);
  auto events = ParseEvents(st->Body);
  // On a stream the failure is an error event after model start, and it carries the same text as
  // the invoke's error.
  EXPECT_THAT(Names(events), ElementsAre("on_chat_model_start", "error"));
  EXPECT_EQ(events[1].data["error"], err);

  auto traces = Body(*s.Do("GET", "/agents/traces"));
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0]["method"], "stream");
  // Traces come newest first. The stream's trace keeps the error in a different form from the
  // invoke's, whose trace holds the text as is.
  EXPECT_EQ(traces[0]["error"], "map[error:" + err + "]");
  EXPECT_EQ(traces[1]["error"], err);
}

TEST(Runs, AProviderThatCannotBeReachedIsNamedInTheError) {
  // Nothing answers on port 1 of loopback, so the call fails to connect, and the error names the
  // full URL with /chat/completions appended.
  AgentServer s([](config::AppConfig& c) { c.Providers.OpenAIBaseURL = "http://127.0.0.1:1/v1"; });
  auto r = s.Do("POST", "/agents/chat/invoke", kHello);
  ASSERT_EQ(r->Status, 500);
  EXPECT_THAT(Body(*r)["error"].get<std::string>(), HasSubstr("http://127.0.0.1:1/v1/chat/completions"));
}

// The model answers only when told; a client that hangs up meanwhile cancels the run,
// whose trace is still stored with the error.
class HangUp : public ::testing::TestWithParam<std::string> {};

TEST_P(HangUp, AClientThatGoesAwayCancelsTheRunAndTheTraceIsKept) {
  core::Channel<int> asked(1);  // outlives the servers that signal on it
  AgentServer s;
  testsupport::ServiceReply blocked;
  // The model request is signalled and then held until the client side drops it.
  blocked.custom = [&](const testsupport::RecordedRequest&, testsupport::Reply& reply) {
    asked.TrySend(1);
    reply.WaitPeerClosed();
  };
  s.model.Enqueue(blocked);
  Client c(s.server->Port());
  ASSERT_TRUE(c.Send(RequestText("POST", "/agents/chat/" + GetParam(), kHello)));
  // Closing only after asked means the run is inside its model call when the client goes.
  ASSERT_TRUE(asked.Receive());
  c.Close();
  // Waits up to 20 seconds for one stored trace, since the trace is written after the hang-up and
  // not as part of any reply.
  ASSERT_TRUE(s.server->App().TraceStore->WaitForPuts(1, 20s));
  auto traces = s.server->App().TraceStore->Recent(10, {});
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ((*traces)[0]["method"], GetParam());
  // The kept trace names the method and gives the cancelled context as its error.
  EXPECT_THAT((*traces)[0]["error"].get<std::string>(), HasSubstr("context canceled"));
}

INSTANTIATE_TEST_SUITE_P(InvokeAndStream, HangUp, testing::Values("invoke", "stream"));

TEST(Runs, RunsBeyondTheLimitAre429BeforeAnythingRuns) {
  core::Channel<int> asked(1);  // outlives the servers that signal on it
  // release stays open until releaseModel is called, and the held model reply waits on it.
  auto [release, releaseModel] = core::WithCancel(core::Context::Background());
  AgentServer s([](config::AppConfig& c) { c.MaxConcurrentRuns = 1; });
  testsupport::ServiceReply held;
  held.custom = [&, release = release](const testsupport::RecordedRequest&, testsupport::Reply& reply) {
    asked.TrySend(1);
    // Waits for releaseModel, or 20 seconds at most, before answering.
    release.Wait(20s);
    reply.Send(200, {{"Content-Type", "text/event-stream"}}, testsupport::OpenAITextStream({"late"}));
  };
  s.model.Enqueue(held);
  auto first = std::async(std::launch::async, [&] { return s.Do("POST", "/agents/chat/invoke", kHello); });
  // Once asked arrives, the first run holds the only slot.
  ASSERT_TRUE(asked.Receive());
  for (const char* route : {"/agents/chat/invoke", "/agents/chat/stream"}) {
    auto r = s.Do("POST", route, kHello);
    // Both routes are turned away with 429 and Retry-After 1 before any model call is made.
    EXPECT_EQ(r->Status, 429) << route;
    EXPECT_EQ(r->Header("Retry-After"), "1");
    EXPECT_EQ(r->Body, "{\"error\":\"too many concurrent runs\"}\n");
  }
  EXPECT_EQ(s.model.Requests().size(), 1u);
  releaseModel();
  // Releasing the model lets the first run finish with its late answer.
  EXPECT_EQ(Body(*first.get())["response"], "late");
  EXPECT_EQ(s.Do("POST", "/agents/chat/invoke", kHello)->Status, 200) << "the slot is free again";
}

// ---- The recorded provider streams through the HTTP API ----

using testsupport::kFailingRecordings;
using testsupport::ReadFile;
using testsupport::RecordingNames;
using testsupport::RecordingsDir;

class RecordedThroughAPI : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordedThroughAPI, StreamAndInvokeGiveTheRecordedAnswer) {
  const std::string name = GetParam();
  // Each recording has a .json file with its provider protocol and expected result, and a .sse
  // file with the provider's raw stream.
  core::JSON meta = core::JSON::parse(ReadFile(RecordingsDir() / (name + ".json")));
  const core::JSON& expected = meta["expected"];
  const bool anthropic = meta["provider_protocol"] == "anthropic-messages";
  // Anthropic recordings go through the claude agent; the others go through chat.
  const std::string agentPath = anthropic ? "/agents/claude/" : "/agents/chat/";
  const std::string sse = ReadFile(RecordingsDir() / (name + ".sse"));
  // The follow-up reply answers the model request that comes after any tool calls, in the
  // recording's protocol.
  auto followUp = [&] {
    return StreamReply(anthropic ? testsupport::AnthropicTextStream({"done"}) : testsupport::OpenAITextStream({"done"}));
  };

  AgentServer streamed;
  streamed.model.Enqueue(StreamReply(sse, 7));
  streamed.model.Enqueue(followUp());
  auto st = streamed.Do("POST", agentPath + "stream", kHello);
  ASSERT_EQ(st->Status, 200);
  auto events = ParseEvents(st->Body);
  ASSERT_FALSE(events.empty());

  std::string text;
  std::vector<core::JSON> calls;
  bool firstCallEnded = false;
  for (const auto& e : events) {
    // Text is gathered only until the first model call ends, so the follow-up's "done" does not
    // count toward the recorded text.
    if (e.name == "on_chat_model_end") firstCallEnded = true;
    if (e.name == "on_chat_model_stream" && !firstCallEnded) text += e.data["data"]["chunk"]["content"].get<std::string>();
    if (e.name == "on_tool_start") calls.push_back(e.data);
  }
  EXPECT_EQ(text, expected["text"].get<std::string>());
  // Recordings listed in kFailingRecordings must end in an error event whose message starts with
  // "LLM call: " followed by the listed text.
  auto failing = kFailingRecordings.find(name);
  if (failing != kFailingRecordings.end()) {
    ASSERT_EQ(events.back().name, "error");
    EXPECT_THAT(events.back().data["error"].get<std::string>(), StartsWith("LLM call: " + failing->second));
  } else {
    EXPECT_EQ(events.back().name, "done");
    // Parallel calls start in any order: match them by their ids.
    const core::JSON& want = expected["tool_calls"];
    ASSERT_EQ(calls.size(), want.size());
    std::map<std::string, core::JSON> byID;
    // Tool start events carry the call id as run_id, which is matched against the recorded call
    // ids.
    for (const auto& c : calls) byID[c["run_id"]] = c;
    for (const auto& w : want) {
      ASSERT_TRUE(byID.contains(w["id"])) << w["id"];
      const core::JSON& got = byID[w["id"]];
      EXPECT_EQ(got["name"], w["name"]);
      // For anthropic_two_tool_use_noargs the expected input is an empty object, whatever the
      // recording lists as arguments.
      core::JSON args = name == "anthropic_two_tool_use_noargs" ? core::JSON::object() : w["arguments"];
      EXPECT_EQ(got["data"]["input"], args);
    }
  }

  // A second server replays the same stream for invoke, so the two routes share no queue and no
  // thread.
  AgentServer invoked;
  invoked.model.Enqueue(StreamReply(sse));
  invoked.model.Enqueue(followUp());
  auto inv = invoked.Do("POST", agentPath + "invoke", kHello);
  if (failing != kFailingRecordings.end()) {
    ASSERT_EQ(inv->Status, 500);
    EXPECT_THAT(Body(*inv)["error"].get<std::string>(), StartsWith("LLM call: " + failing->second));
  } else {
    ASSERT_EQ(inv->Status, 200) << inv->Body;
    // Without tool calls the answer is the recorded text. With them the run takes a second turn
    // and answers with the follow-up's "done".
    EXPECT_EQ(Body(*inv)["response"], expected["tool_calls"].empty() ? expected["text"] : core::JSON("done"));
  }
}

// One test instance runs for each name RecordingNames returns.
INSTANTIATE_TEST_SUITE_P(Recordings, RecordedThroughAPI, testing::ValuesIn(RecordingNames()));

}  // namespace
}  // namespace servertest
