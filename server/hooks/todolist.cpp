#include "hooks/todolist.h"

#include <fmt/format.h>

namespace hooks {

namespace {

using core::JSON;

JSON writeTodosSchema() {
  JSON item{{"type", "object"},
            {"properties",
             {{"id", {{"type", "string"}}},
              {"title", {{"type", "string"}}},
              {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "done"}}}}}}};
  return JSON{{"type", "object"},
              {"properties", {{"todos", {{"type", "array"}, {"items", std::move(item)}}}}},
              {"required", {"todos"}}};
}

}  // namespace

std::shared_ptr<TodoListHook> NewTodoListHook() { return std::make_shared<TodoListHook>(); }

core::Result<std::vector<agent::Todo>> todosFromJSON(const JSON& value) {
  std::vector<agent::Todo> todos;
  if (value.is_null()) return todos;
  if (!value.is_array()) return core::Fail(core::json::TypeError("todos", value, "array"));
  todos.reserve(value.size());
  for (const JSON& item : value) {
    agent::Todo t;
    if (!item.is_null()) {
      if (!item.is_object()) return core::Fail(core::json::TypeError("todos", item, "object"));
      // Each field is read in turn by core::json::Read. The first field that fails ends the parse
      // with its error, so nothing is stored.
      for (auto [key, field] : {std::pair{"id", &t.ID}, {"title", &t.Title}, {"status", &t.Status}})
        if (auto r = core::json::Read(item, key, *field); !r) return core::Fail(r.error());
    }
    todos.push_back(std::move(t));
  }
  return todos;
}

agent::ToolPtr newWriteTodosTool(agent::AgentState& state) {
  agent::AgentState* st = &state;  // the tool lives in the state's own registry
  return agent::NewFuncTool(
      "write_todos", "Update the task tracking list. Pass the complete list of todos with their current status.",
      writeTodosSchema(), [st](const core::Context&, const JSON& args) -> core::Result<std::string> {
        // Bad input goes back to the model as the tool's text result rather than as a failure.
        if (!args.is_object() || !args.contains("todos")) return "Error: 'todos' field is required";
        core::Result<std::vector<agent::Todo>> todos = todosFromJSON(args["todos"]);
        if (!todos) return "Error parsing todos: " + todos.error().Text();
        size_t n = todos->size();
        st->SetTodos(std::move(*todos));
        return fmt::format("Updated {} todo(s)", n);
      });
}

core::Result<> TodoListHook::BeforeAgent(const core::Context&, agent::AgentState& state) {
  // The list is a plain vector, so a fresh thread already reports an empty list.
  agent::RegisterToolOnState(state, newWriteTodosTool(state));
  return {};
}

}  // namespace hooks
