#include "hooks/todolist.h"

#include <thread>

#include <gtest/gtest.h>

namespace hooks {
namespace {

using core::JSON;

class TodoListHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // BeforeAgent has to run first; at() throws if the tool was never registered.
    ASSERT_TRUE(hook->BeforeAgent(core::Context::Background(), state));
    tool = state.RegisteredTools().at("write_todos");
  }
  std::string Call(const JSON& args) {
    core::Result<std::string> out = tool->Execute(core::Context::Background(), args);
    // Bad arguments still succeed here: the tool reports them as "Error..." text rather than as a
    // failed result.
    EXPECT_TRUE(out);
    return out ? *out : "";
  }
  std::string Todos() { return core::Dump(agent::ToJSON(state.GetTodos())); }

  std::shared_ptr<TodoListHook> hook = NewTodoListHook();
  agent::AgentState state;
  agent::ToolPtr tool;
};

TEST_F(TodoListHookTest, ToolShape) {
  EXPECT_EQ(hook->Name(), "todolist");
  EXPECT_EQ(hook->Phases(), std::vector<std::string>{"before_agent"});
  EXPECT_EQ(tool->Description(),
            "Update the task tracking list. Pass the complete list of todos with their current status.");
  EXPECT_EQ(core::Dump(tool->Parameters()),
            R"({"properties":{"todos":{"items":{"properties":{"id":{"type":"string"},"status":{"enum":["pending",)"
            R"("in_progress","done"],"type":"string"},"title":{"type":"string"}},"type":"object"},"type":"array"}},)"
            R"("required":["todos"],"type":"object"})");
  // The list is an empty JSON array, not null, before the tool's first use.
  EXPECT_EQ(Todos(), "[]") << "a fresh thread has an empty list";
}

TEST_F(TodoListHookTest, ReplacesTheWholeList) {
  // Field names inside items match regardless of case, and unknown keys such as "extra" are
  // dropped. A status outside the schema's enum, such as "blocked", is stored as given.
  EXPECT_EQ(Call(JSON::parse(R"({"todos":[{"id":"1","title":"Plan","status":"done"},)"
                             R"({"ID":"2","Title":"Build","STATUS":"blocked","extra":true},{"title":"x"}]})")),
            "Updated 3 todo(s)");
  // Fields that are missing become empty strings instead of causing an error.
  EXPECT_EQ(Todos(), R"([{"id":"1","title":"Plan","status":"done"},{"id":"2","title":"Build","status":"blocked"},)"
                     R"({"id":"","title":"x","status":""}])");
  EXPECT_EQ(Call(JSON::parse(R"({"todos":[{"id":"9","title":"Only","status":"pending"}]})")), "Updated 1 todo(s)");
  EXPECT_EQ(Todos(), R"([{"id":"9","title":"Only","status":"pending"}])");
  EXPECT_EQ(Call(JSON::parse(R"({"todos":[]})")), "Updated 0 todo(s)");
  EXPECT_EQ(Todos(), "[]");
  Call(JSON::parse(R"({"todos":[{"id":"1"}]})"));
  EXPECT_EQ(Call(JSON::parse(R"({"todos":null})")), "Updated 0 todo(s)");
  EXPECT_EQ(Todos(), "[]");
}

TEST_F(TodoListHookTest, BadInputKeepsThePreviousList) {
  Call(JSON::parse(R"({"todos":[{"id":"keep","title":"t","status":"pending"}]})"));
  const std::string before = Todos();
  struct Case {
    JSON args;
    std::string want;
  } cases[] = {
      {JSON::object(), "Error: 'todos' field is required"},
      {JSON(), "Error: 'todos' field is required"},
      {JSON{{"Todos", JSON::array()}}, "Error: 'todos' field is required"},
      {JSON::parse(R"({"todos":[{"id":1}]})"),
       R"(Error parsing todos: json: cannot read number into field "id" of type string)"},
      {JSON::parse(R"({"todos":"[{\"id\":\"1\"}]"})"),
       R"(Error parsing todos: json: cannot read string into field "todos" of type array)"},
      {JSON::parse(R"({"todos":[5]})"), R"(Error parsing todos: json: cannot read number into field "todos" of type object)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.args), c.want) << core::Dump(c.args);
    // After every rejected call, the list stored before the loop is still in place.
    EXPECT_EQ(Todos(), before);
  }
}

TEST_F(TodoListHookTest, EachRunRegistersAToolBoundToItsState) {
  agent::AgentState other;
  ASSERT_TRUE(hook->BeforeAgent(core::Context::Background(), other));
  // The tool registered for another state writes to that state only, and the fixture's list stays
  // empty.
  EXPECT_EQ(*other.RegisteredTools().at("write_todos")->Execute(core::Context::Background(),
                                                                JSON::parse(R"({"todos":[{"id":"o"}]})")),
            "Updated 1 todo(s)");
  EXPECT_EQ(other.GetTodos().size(), 1u);
  EXPECT_TRUE(state.GetTodos().empty());
}

TEST_F(TodoListHookTest, ParallelCallsLeaveOneWholeList) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      JSON todos = JSON::array();
      // Thread i writes i+1 items that all carry the id i, so each list identifies which thread
      // wrote it.
      for (int j = 0; j <= i; ++j) todos.push_back(JSON{{"id", std::to_string(i)}, {"title", "t"}, {"status", "done"}});
      for (int k = 0; k < 50; ++k) Call(JSON{{"todos", todos}});
    });
  for (auto& t : threads) t.join();
  std::vector<agent::Todo> got = state.GetTodos();
  ASSERT_FALSE(got.empty());
  // If writes from different threads interleaved, ids would be mixed or the length would not be
  // id+1. The final list must be one thread's whole list.
  EXPECT_EQ(got.size(), std::stoul(got[0].ID) + 1);
  for (const auto& t : got) EXPECT_EQ(t.ID, got[0].ID);
}

}  // namespace
}  // namespace hooks
