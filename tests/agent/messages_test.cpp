/*
 * Exercises the message list and its JSON forms: building and querying a Messages list,
 * serializing messages, tool calls, tool results and agent state, and reading messages leniently
 * from request JSON. Both validators are driven by tables of expected error texts, and the text
 * rendering is checked. The last test shows that a BaseHook subclass that overrides nothing passes
 * messages, model answers and tool results through unchanged.
 */
#include <gtest/gtest.h>

#include "agent/hook.h"
#include "agent/tool.h"
#include "agent/types.h"

using agent::JSON;
using agent::Messages;

namespace {
// Builds a tool call with an empty fourth field; the default JSON() args is the case PrettyPrint
// renders as map[].
agent::ToolCall tc(std::string id, std::string name, JSON args = JSON()) { return {std::move(id), std::move(name), std::move(args), ""}; }
}  // namespace

TEST(Messages, ListOperations) {
  Messages m;
  // The chained builders each append to m, so the four calls leave four messages in order.
  m.System("sys").Human("0123456789abcdef").AI("reply", {}).Tool("c1", "calc", "4");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.LastContent(), "4");
  EXPECT_EQ(Messages().LastContent(), "");
  EXPECT_EQ(m.UserMessages().size(), 1u);
  EXPECT_EQ(m.ByRole("User").size(), 0u);  // exact comparison
  EXPECT_EQ(m.ToolMessages()[0].Name, "calc");
  // Concat returns a new list holding both halves, and the next check shows m itself still has its
  // four messages.
  EXPECT_EQ(m.Concat(m).size(), 8u);
  EXPECT_EQ(m.size(), 4u);

  Messages est;
  est.Human(std::string(16, 'a')).Human(std::string(12, 'b')).Human(std::string(17, 'c')).Human("d").Human(std::string(7, 'e'));
  // The expected 12 matches dividing each message's length by four and dropping the remainder:
  // 4+3+4+0+1. Summing all 53 characters first would give 13.
  EXPECT_EQ(est.EstimateTokens(), 12);
  agent::ToolCall raw = tc("x", "y");
  raw.RawArgs = std::string(9, 'r');
  est.AI("", {raw});
  // An assistant message with empty content still adds 2 here, in line with its nine bytes of raw
  // argument text divided by four.
  EXPECT_EQ(est.EstimateTokens(), 14);
}

TEST(Messages, JSONForms) {
  EXPECT_EQ(core::Dump(agent::ToJSON(agent::Human(""))), R"({"role":"user","content":""})");
  agent::ToolCall call = tc("c1", "calc");
  call.RawArgs = "{not shown";
  // Raw argument text that is not valid JSON does not appear, and with Args left empty the field
  // serializes as null.
  EXPECT_EQ(core::Dump(agent::ToJSON(call)), R"({"id":"c1","name":"calc","args":null})");
  agent::AgentState fresh;
  fresh.ThreadID = "t";
  EXPECT_EQ(core::Dump(agent::ToJSON(fresh)), R"({"thread_id":"t","messages":[]})");
  fresh.SetTodos({{"1", "write", "pending"}});
  fresh.PutFile("/b", "2");
  fresh.PutFile("/a", "1");
  // Files come out ordered by path even though /b was put first.
  EXPECT_EQ(core::Dump(agent::ToJSON(fresh)),
            R"({"thread_id":"t","messages":[],"todos":[{"id":"1","title":"write","status":"pending"}],"files":{"/a":"1","/b":"2"}})");
  // The empty fourth field of ToolResult is left out of its JSON.
  EXPECT_EQ(core::Dump(agent::ToJSON(agent::ToolResult{"c", "n", "out", ""})), R"({"tool_call_id":"c","name":"n","output":"out"})");
}

TEST(Messages, ReadingRequestMessagesLeniently) {
  // Keys are matched regardless of case, and unknown keys such as extra are skipped.
  auto v = core::ParseFirst(R"([{"Role":"user","CONTENT":"hi","extra":1},{"role":"assistant","tool_calls":[{"id":"1","name":"f","args":{"a":1}}]}])");
  auto m = agent::MessagesFromJSON(*v);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].Content, "hi");
  EXPECT_EQ(core::Dump((*m)[1].ToolCalls[0].Args), R"({"a":1})");
  auto bad = agent::MessagesFromJSON(*core::ParseFirst(R"([{"role":5}])"));
  ASSERT_FALSE(bad);
  // A wrongly typed field fails the whole list, and the message names the field and the expected
  // type.
  EXPECT_EQ(bad.error().Text(), R"(json: cannot read number into field "role" of type string)");
}

TEST(Messages, RegisteringTheSameNameKeepsTheSecond) {
  agent::AgentState s;
  auto fn = [](const core::Context&, const JSON&) -> core::Result<std::string> { return std::string(); };
  agent::RegisterToolOnState(s, agent::NewFuncTool("t", "first", JSON(), fn));
  agent::RegisterToolOnState(s, agent::NewFuncTool("t", "second", JSON(), fn));
  auto tools = s.RegisteredTools();
  ASSERT_EQ(tools.size(), 1u);
  // The map holds one entry per name, and the later registration replaced the earlier one.
  EXPECT_EQ(tools["t"]->Description(), "second");
}

TEST(Messages, ValidateTable) {
  struct Case {
    Messages in;
    std::string want;  // empty: valid
  };
  // As the expected errors show, the field order is role, content, tool calls, tool_call_id, name.
  agent::Message toolNoID{"tool", "x", {}, "", ""};
  agent::Message toolNoName{"tool", "x", {}, "id", ""};
  std::vector<Case> cases = {
      {Messages(), ""},
      {Messages{agent::Message{"hacker", "x", {}, "", ""}}, R"(message[0]: unknown role "hacker")"},
      {Messages{agent::Message{"User", "x", {}, "", ""}}, R"(message[0]: unknown role "User")"},
      {Messages{agent::Human("ok"), toolNoID}, "message[1]: tool message missing tool_call_id"},
      {Messages{toolNoName}, "message[0]: tool message missing name"},
      {Messages{agent::System("")}, "message[0]: system message has empty content"},
      {Messages{agent::AI("")}, "message[0]: assistant message has no content and no tool calls"},
      {Messages{agent::AI("text", {tc("", "f")})}, "message[0].tool_calls[0]: missing ID"},
      {Messages{agent::AI("", {tc("1", "f"), tc("2", "")})}, "message[0].tool_calls[1]: missing name"},
      {Messages{agent::AI("", {tc("1", "f")}), agent::ToolMsg("1", "f", "")}, ""},
  };
  // An empty want means Validate must succeed. The last case shows that a tool message may have
  // empty content once its ID and name are set.
  for (const auto& c : cases) {
    auto r = c.in.Validate();
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want);
  }
}

TEST(Messages, ValidateUserInputTable) {
  struct Case {
    Messages in;
    std::string want;
  };
  // ValidateUserInput is stricter than Validate: an empty list fails, only the roles user and
  // system pass, and content must be non-empty.
  std::vector<Case> cases = {
      {Messages(), "messages must not be empty"},
      {Messages{agent::Human("q"), agent::AI("a")}, R"(message[1]: role "assistant" not allowed (must be "user" or "system"))"},
      {Messages{agent::Message{"User", "", {}, "", ""}}, R"(message[0]: role "User" not allowed (must be "user" or "system"))"},
      {Messages{agent::System("s"), agent::Human("")}, "message[1]: content must not be empty"},
      {Messages{agent::System("s"), agent::Human("q")}, ""},
  };
  for (const auto& c : cases) {
    auto r = c.in.ValidateUserInput();
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want);
  }
}

TEST(Messages, PrettyPrint) {
  EXPECT_EQ(Messages().PrettyPrint(), "");
  Messages m;
  m.System("You are helpful.");
  // Args print as map[...] with keys sorted at every level, array items separated by spaces, and
  // null shown as <nil>.
  m.AI("", {tc("call_1", "calculate", JSON::parse(R"({"b":[1,"x",null],"a":{"z":true,"y":2.5}})")), tc("c2", "noargs")});
  m.Tool("call_1", "calculate", "4");
  // A role the printer does not know is shown verbatim in brackets rather than rejected.
  m.push_back(agent::Message{"robot", "beep", {}, "", ""});
  EXPECT_EQ(m.PrettyPrint(),
            "[System]\nYou are helpful.\n\n"
            "[AI]\n"
            "  \u2192 tool_call: calculate(id=call_1, args=map[a:map[y:2.5 z:true] b:[1 x <nil>]])\n"
            "  \u2192 tool_call: noargs(id=c2, args=map[])\n\n"
            "[Tool: calculate (call_id=call_1)]\n4\n\n"
            "[robot]\nbeep\n\n");
}

TEST(Messages, BaseHookIsTransparent) {
  // A hook that overrides nothing changes neither the messages, the answer, nor a tool result.
  class Plain : public agent::BaseHook {};
  Plain h;
  auto ctx = core::Context::Background();
  Messages in = Messages().Human("x");
  EXPECT_EQ(h.ModifyRequest(ctx, in)->size(), 1u);
  auto answer = h.WrapModelCall(ctx, in, [](const core::Context&, const Messages&) -> agent::ModelCallResult {
    return std::optional<llm::Response>(llm::Response{"answer", {}});
  });
  EXPECT_EQ((*answer)->Content, "answer");
  auto result = h.WrapToolCall(ctx, tc("1", "t"), [](const core::Context&, const agent::ToolCall& c) -> agent::ToolCallResultOpt {
    return std::optional<agent::ToolResult>(agent::ToolResult{c.ID, c.Name, "out", ""});
  });
  EXPECT_EQ((*result)->Output, "out");
  EXPECT_EQ(h.Name(), "base");
  // Phases lists four hook points, in this order.
  EXPECT_EQ(h.Phases(), (std::vector<std::string>{"before_agent", "modify_request", "wrap_model_call", "wrap_tool_call"}));
}
