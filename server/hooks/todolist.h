#pragma once
// The "todolist" hook: gives a run the write_todos tool, which replaces the thread's
// task list as a whole. It holds no state; one value serves every agent.

#include <memory>
#include <string>
#include <vector>

#include "agent/hook.h"
#include "agent/tool.h"

namespace hooks {

class TodoListHook : public agent::BaseHook {
 public:
  std::string Name() const override { return "todolist"; }
  std::vector<std::string> Phases() const override { return {"before_agent"}; }
  core::Result<> BeforeAgent(const core::Context& ctx, agent::AgentState& state) override;
};

std::shared_ptr<TodoListHook> NewTodoListHook();

// The write_todos tool bound to state.
agent::ToolPtr newWriteTodosTool(agent::AgentState& state);

// The todo list held by a JSON value: an array of objects whose "id", "title" and
// "status" (letter case ignored) are texts; null reads as an empty list.
core::Result<std::vector<agent::Todo>> todosFromJSON(const core::JSON& value);

}  // namespace hooks
