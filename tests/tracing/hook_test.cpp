/*
 * These tests cover the tracing hook, which wraps model calls and tool calls. When the context
 * carries a trace, the hook passes the call to the inner function and files one span per call on
 * that trace. The span's metadata describes the input and the result, and the inner result is
 * handed back unchanged. The fixture builds one trace, a context holding it and one hook.
 * `CallModel` runs a model call through the hook and checks that the inner function sees the same
 * messages and the same trace that the test set up.
 */
#include "tracing/hook.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "tracing/trace.h"

namespace tracing {
namespace {

using agent::ModelCallResult;
using agent::ToolCallResultOpt;

class TracingHookTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with an empty trace. The last
  // argument to `NewTrace` becomes the trace's input message count.
  TracePtr trace = NewTrace("agent", "thread", "m", "invoke", 1);
  core::Context ctx = WithTrace(core::Context::Background(), trace);
  std::shared_ptr<TracingHook> hook = NewTracingHook();

  // This uses EXPECT rather than ASSERT, so a wrong count is reported but the test goes on. The
  // empty check keeps it from indexing an empty vector in that case.
  Span OnlySpan() {
    std::vector<Span> spans = trace->Spans();
    EXPECT_EQ(spans.size(), 1u);
    return spans.empty() ? Span{} : spans[0];
  }

  ModelCallResult CallModel(agent::Messages msgs, ModelCallResult answer) {
    // The lambda captures `msgs` and `answer` by reference. Both live until `CallModel` returns
    // the hook's result.
    return hook->WrapModelCall(ctx, msgs, [&](const core::Context& c, const agent::Messages& m) {
      EXPECT_EQ(m.size(), msgs.size());
      EXPECT_EQ(agent::TraceFromContext(c).get(), trace.get());
      return answer;
    });
  }
};

TEST_F(TracingHookTest, NameAndPhases) {
  EXPECT_EQ(hook->Name(), "tracing");
  EXPECT_EQ(hook->Phases(), (std::vector<std::string>{"wrap_model_call", "wrap_tool_call"}));
}

// The recorded content is cut at 500 bytes, and "...(truncated)" is added only when the answer is
// longer. For example, 500 bytes stay whole, while 501 bytes become the first 500 plus the marker.
// The content_length key keeps the full length.
TEST_F(TracingHookTest, ModelCallAnswerCutAt500Bytes) {
  struct Case {
    size_t len;
    std::string wantContent;
  } cases[] = {
      {0, ""},
      {500, std::string(500, 'a')},
      {501, std::string(500, 'a') + "...(truncated)"},
  };
  for (const Case& c : cases) {
    // A new trace and context are made for each case, so `OnlySpan` sees only that case's span.
    // `CallModel` reads the member `ctx`.
    trace = NewTrace("agent", "thread", "m", "invoke", 1);
    ctx = WithTrace(core::Context::Background(), trace);
    llm::Response resp{std::string(c.len, 'a'), {}};
    ModelCallResult got = CallModel(agent::Messages{agent::Human("hi"), agent::AI("x")}, resp);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Content.size(), c.len) << "the answer passes on whole";
    Span s = OnlySpan();
    EXPECT_EQ(s.Name, "llm.call");
    // message_count is 2 here because both the human and the AI message are counted.
    EXPECT_EQ(s.Metadata["message_count"], 2);
    EXPECT_EQ(s.Metadata["content_length"], c.len);
    EXPECT_EQ(s.Metadata["tool_calls_count"], 0);
    EXPECT_EQ(s.Metadata["content"], c.wantContent);
    // The tool_calls key appears only when the answer holds tool calls, and the error key only
    // when the call failed.
    EXPECT_FALSE(s.Metadata.contains("tool_calls"));
    EXPECT_FALSE(s.Metadata.contains("error"));
  }
}

TEST_F(TracingHookTest, ModelCallToolCallNamesInOrder) {
  // Only the names of the tool calls are recorded, in the order given. An object argument and a
  // null argument make no difference to the span.
  llm::Response resp{"", {{"c1", "ls", core::JSON::object()}, {"c2", "grep", core::JSON()}}};
  ASSERT_TRUE(CallModel({agent::Human("hi")}, resp));
  Span s = OnlySpan();
  EXPECT_EQ(core::Dump(s.Metadata),
            R"({"content":"","content_length":0,"message_count":1,"tool_calls":["ls","grep"],"tool_calls_count":2})");
}

// On failure the span holds only message_count and the error text, with no content keys. The same
// error is returned to the caller.
TEST_F(TracingHookTest, ModelCallErrorIsRecordedAndPassedOnUnchanged) {
  core::Error err("LLM call: connection refused");
  ModelCallResult got = CallModel({agent::Human("hi")}, std::unexpected(err));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(err));
  EXPECT_EQ(core::Dump(OnlySpan().Metadata), R"({"error":"LLM call: connection refused","message_count":1})");
}

// A successful tool call records its id, name, arguments, output and output length. No tool_error
// key is written when the result's error text is empty.
TEST_F(TracingHookTest, ToolCallMetadata) {
  agent::ToolCall call{"call_1", "read_file", core::JSON{{"file_path", "a.txt"}}, ""};
  ToolCallResultOpt got = hook->WrapToolCall(ctx, call, [](const core::Context&, const agent::ToolCall& c) {
    return ToolCallResultOpt(agent::ToolResult{c.ID, c.Name, "", ""});
  });
  ASSERT_TRUE(got && got->has_value());
  Span s = OnlySpan();
  EXPECT_EQ(s.Name, "tool.call");
  EXPECT_EQ(core::Dump(s.Metadata),
            R"({"output":"","output_length":0,"tool_args":{"file_path":"a.txt"},"tool_call_id":"call_1",)"
            R"("tool_name":"read_file"})");
}

// The cut counts bytes, not characters, so the kept text ends with the first byte of the split
// character. output_length is the full 499 + 3 + 4 = 506 bytes. The result's error text goes to
// tool_error, and null arguments are kept as null.
TEST_F(TracingHookTest, ToolErrorTextAndByteCut) {
  // 499 ASCII bytes then a 3-byte character: the cut at 500 falls inside it.
  std::string out = std::string(499, 'x') + "\xE2\x86\x92" + "tail";
  agent::ToolCall call{"c", "missing", core::JSON(), ""};
  ToolCallResultOpt got = hook->WrapToolCall(ctx, call, [&](const core::Context&, const agent::ToolCall&) {
    return ToolCallResultOpt(agent::ToolResult{"c", "missing", out, "tool not found"});
  });
  ASSERT_TRUE(got);
  Span s = OnlySpan();
  EXPECT_EQ(s.Metadata["output_length"], out.size());
  EXPECT_EQ(s.Metadata["output"].get<std::string>(), std::string(499, 'x') + "\xE2" + "...(truncated)");
  EXPECT_EQ(s.Metadata["tool_error"], "tool not found");
  EXPECT_TRUE(s.Metadata["tool_args"].is_null());
}

// Both calls go to one trace. The inner error gives a span with only an error key and no output. A
// result with no value gives a span with neither key, and the hook returns success without a
// value.
TEST_F(TracingHookTest, ToolCallErrorAndEmptyResult) {
  agent::ToolCall call{"c", "t", core::JSON::object(), ""};
  core::Error err("hook inner: denied");
  ToolCallResultOpt got = hook->WrapToolCall(
      ctx, call, [&](const core::Context&, const agent::ToolCall&) { return ToolCallResultOpt(std::unexpected(err)); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(err));
  got = hook->WrapToolCall(ctx, call,
                           [](const core::Context&, const agent::ToolCall&) { return ToolCallResultOpt(std::nullopt); });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  std::vector<Span> spans = trace->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].Metadata["error"], "hook inner: denied");
  EXPECT_FALSE(spans[0].Metadata.contains("output"));
  EXPECT_FALSE(spans[1].Metadata.contains("output"));
  EXPECT_FALSE(spans[1].Metadata.contains("error"));
}

// Without a trace in the context, the hook calls the inner function once per call and returns its
// result as is. Nothing is filed on the fixture's trace.
TEST_F(TracingHookTest, WithoutRecorderOnlyPassesOn) {
  core::Context plain = core::Context::Background();
  int calls = 0;
  ModelCallResult m = hook->WrapModelCall(plain, {agent::Human("x")}, [&](const core::Context&, const agent::Messages&) {
    ++calls;
    return ModelCallResult(llm::Response{"answer", {}});
  });
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->Content, "answer");
  ToolCallResultOpt t = hook->WrapToolCall(plain, agent::ToolCall{"c", "t", {}, ""},
                                           [&](const core::Context&, const agent::ToolCall&) {
                                             ++calls;
                                             return ToolCallResultOpt(agent::ToolResult{"c", "t", "out", ""});
                                           });
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->Output, "out");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(trace->Spans().empty());
}

}  // namespace
}  // namespace tracing
