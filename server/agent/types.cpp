/*
 * Builds conversation messages, estimates their size, guards the mutable parts of a thread's
 * state, and converts these records to and from JSON. The writers emit keys in a fixed order and
 * leave out optional fields that are empty. The readers treat a missing or null list as empty and
 * stop at the first value of the wrong type. The AgentState accessors copy under the state's
 * mutex, so tool calls running in parallel always get a whole snapshot.
 */
#include "agent/types.h"

#include "agent/tool.h"

namespace agent {

// The braces fill Message fields in declared order (Role, Content, ToolCalls, ToolCallID, Name),
// so each helper passes its values in that position.
Message System(std::string content) { return Message{"system", std::move(content), {}, {}, {}}; }
Message Human(std::string content) { return Message{"user", std::move(content), {}, {}, {}}; }
Message AI(std::string content, std::vector<ToolCall> toolCalls) {
  return Message{"assistant", std::move(content), std::move(toolCalls), {}, {}};
}
Message ToolMsg(std::string toolCallID, std::string toolName, std::string content) {
  // Content is the third parameter but fills the second field, before the call id and tool name.
  return Message{"tool", std::move(content), {}, std::move(toolCallID), std::move(toolName)};
}

// The builders return *this so calls chain: Messages().System("s").Human("q") holds two messages
// in that order. The agent:: qualifier reaches the free functions, which the member names would
// otherwise hide.
Messages& Messages::System(std::string content) {
  push_back(agent::System(std::move(content)));
  return *this;
}
Messages& Messages::Human(std::string content) {
  push_back(agent::Human(std::move(content)));
  return *this;
}
Messages& Messages::AI(std::string content, std::vector<ToolCall> toolCalls) {
  push_back(agent::AI(std::move(content), std::move(toolCalls)));
  return *this;
}
Messages& Messages::Tool(std::string toolCallID, std::string toolName, std::string content) {
  push_back(agent::ToolMsg(std::move(toolCallID), std::move(toolName), std::move(content)));
  return *this;
}

// Keeps the matching messages in their original order; no match gives an empty list.
Messages Messages::ByRole(std::string_view role) const {
  Messages out;
  for (const auto& m : *this)
    if (m.Role == role) out.push_back(m);
  return out;
}

// An empty list gives an empty string rather than calling back() on nothing.
std::string Messages::LastContent() const { return empty() ? std::string() : back().Content; }

// Copies this list first, so neither operand is changed.
Messages Messages::Concat(const Messages& other) const {
  Messages out(*this);
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

// Counts a quarter of the bytes of each content and of each call's raw argument text, dividing
// each item separately. A 7-byte message counts 1 and a 3-byte one counts 0. Args itself is not
// counted.
int Messages::EstimateTokens() const {
  int total = 0;
  for (const auto& m : *this) {
    total += static_cast<int>(m.Content.size() / 4);
    for (const auto& c : m.ToolCalls) total += static_cast<int>(c.RawArgs.size() / 4);
  }
  return total;
}

// Returns a copy taken under the lock, so the caller can iterate while tools replace the list.
std::vector<Todo> AgentState::GetTodos() const {
  std::lock_guard lock(mu);
  return Todos;
}

void AgentState::SetTodos(std::vector<Todo> todos) {
  std::lock_guard lock(mu);
  Todos = std::move(todos);
}

std::map<std::string, std::string> AgentState::GetFiles() const {
  std::lock_guard lock(mu);
  return Files;
}

void AgentState::PutFile(const std::string& path, std::string content) {
  std::lock_guard lock(mu);
  Files[path] = std::move(content);
}

// A state that never registered a tool gives an empty map. The map is copied, but the tools in it
// are the same shared objects.
std::map<std::string, ToolPtr> AgentState::RegisteredTools() const {
  std::lock_guard lock(mu);
  return toolRegistry.value_or(std::map<std::string, ToolPtr>{});
}

void RegisterToolOnState(AgentState& state, ToolPtr tool) {
  // Name() runs before the lock is taken, so the tool's own code never runs while state.mu is
  // held.
  std::string name = tool->Name();
  std::lock_guard lock(state.mu);
  // The registry is created on first use; a later tool with the same name replaces the earlier
  // one.
  if (!state.toolRegistry) state.toolRegistry.emplace();
  (*state.toolRegistry)[name] = std::move(tool);
}

OrderedJSON ToJSON(const ToolCall& v) {
  return OrderedJSON{{"id", v.ID}, {"name", v.Name}, {"args", OrderedJSON(v.Args)}};
}

// role and content are always written. The other three keys appear only when non-empty, so a plain
// user message becomes just {"role","content"}.
OrderedJSON ToJSON(const Message& v) {
  OrderedJSON o = OrderedJSON::object();
  o["role"] = v.Role;
  o["content"] = v.Content;
  if (!v.ToolCalls.empty()) {
    OrderedJSON calls = OrderedJSON::array();
    for (const auto& c : v.ToolCalls) calls.push_back(ToJSON(c));
    o["tool_calls"] = std::move(calls);
  }
  if (!v.ToolCallID.empty()) o["tool_call_id"] = v.ToolCallID;
  if (!v.Name.empty()) o["name"] = v.Name;
  return o;
}

OrderedJSON ToJSON(const Messages& v) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& m : v) out.push_back(ToJSON(m));
  return out;
}

OrderedJSON ToJSON(const ToolResult& v) {
  OrderedJSON o{{"tool_call_id", v.ToolCallID}, {"name", v.Name}, {"output", v.Output}};
  if (!v.Error.empty()) o["error"] = v.Error;
  return o;
}

OrderedJSON ToJSON(const Todo& v) { return OrderedJSON{{"id", v.ID}, {"title", v.Title}, {"status", v.Status}}; }

OrderedJSON ToJSON(const std::vector<Todo>& v) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& t : v) out.push_back(ToJSON(t));
  return out;
}

OrderedJSON ToJSON(const AgentState& v) {
  OrderedJSON o = OrderedJSON::object();
  o["thread_id"] = v.ThreadID;
  o["messages"] = ToJSON(v.Messages);
  auto todos = v.GetTodos();
  if (!todos.empty()) o["todos"] = ToJSON(todos);
  auto files = v.GetFiles();
  if (!files.empty()) o["files"] = OrderedJSON(JSON(files));
  return o;
}

OrderedJSON ToJSON(const StreamEvent& v) {
  OrderedJSON o = OrderedJSON::object();
  o["event"] = v.Event;
  if (!v.Name.empty()) o["name"] = v.Name;
  if (!v.RunID.empty()) o["run_id"] = v.RunID;
  // Data is written whenever the optional holds a value, even a JSON null.
  if (v.Data) o["data"] = OrderedJSON(*v.Data);
  if (!v.ThreadID.empty()) o["thread_id"] = v.ThreadID;
  return o;
}

core::Result<ToolCall> ToolCallFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a tool call", core::TypeName(v)));
  ToolCall c;
  if (auto r = core::json::Read(v, "id", c.ID); !r) return core::Fail(r.error());
  if (auto r = core::json::Read(v, "name", c.Name); !r) return core::Fail(r.error());
  // A missing or null "args" leaves Args null; any other non-object value fails.
  if (const JSON* args = core::json::Find(v, "args"); args && !args->is_null()) {
    if (!args->is_object()) return core::Fail(core::json::TypeError("args", *args, "object"));
    c.Args = *args;
  }
  return c;
}

core::Result<Message> MessageFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a message", core::TypeName(v)));
  Message m;
  if (auto r = core::json::Read(v, "role", m.Role); !r) return core::Fail(r.error());
  if (auto r = core::json::Read(v, "content", m.Content); !r) return core::Fail(r.error());
  if (auto r = core::json::Read(v, "tool_call_id", m.ToolCallID); !r) return core::Fail(r.error());
  if (auto r = core::json::Read(v, "name", m.Name); !r) return core::Fail(r.error());
  // A missing or null "tool_calls" means no calls. The first unreadable call fails the whole
  // message.
  if (const JSON* calls = core::json::Find(v, "tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) return core::Fail(core::json::TypeError("tool_calls", *calls, "array"));
    for (const auto& c : *calls) {
      auto call = ToolCallFromJSON(c);
      if (!call) return core::Fail(call.error());
      m.ToolCalls.push_back(std::move(*call));
    }
  }
  return m;
}

core::Result<Messages> MessagesFromJSON(const JSON& v) {
  Messages out;
  // Null reads as no messages, so a state without a "messages" key gets an empty list.
  if (v.is_null()) return out;
  if (!v.is_array()) return core::Fail(core::Errorf("json: cannot read {} into a list of messages", core::TypeName(v)));
  for (const auto& item : v) {
    auto m = MessageFromJSON(item);
    if (!m) return core::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

core::Result<AgentStatePtr> AgentStateFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a thread", core::TypeName(v)));
  auto state = std::make_shared<AgentState>();
  if (auto r = core::json::Read(v, "thread_id", state->ThreadID); !r) return core::Fail(r.error());
  // An absent "messages" key is passed as null and reads as an empty list.
  auto messages = MessagesFromJSON(core::json::Find(v, "messages") ? *core::json::Find(v, "messages") : JSON());
  if (!messages) return core::Fail(messages.error());
  state->Messages = std::move(*messages);
  if (const JSON* todos = core::json::Find(v, "todos"); todos && !todos->is_null()) {
    if (!todos->is_array()) return core::Fail(core::json::TypeError("todos", *todos, "array"));
    for (const auto& t : *todos) {
      Todo todo;
      if (!t.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a todo", core::TypeName(t)));
      // Reads id, title and status in that order and returns the first failure.
      for (auto [key, field] : {std::pair{"id", &todo.ID}, {"title", &todo.Title}, {"status", &todo.Status}})
        if (auto r = core::json::Read(t, key, *field); !r) return core::Fail(r.error());
      state->Todos.push_back(std::move(todo));
    }
  }
  if (const JSON* files = core::json::Find(v, "files"); files && !files->is_null()) {
    if (!files->is_object()) return core::Fail(core::json::TypeError("files", *files, "object"));
    for (const auto& [path, content] : files->items()) {
      // Every file value must be a string; the error names the "files" key rather than the path.
      if (!content.is_string()) return core::Fail(core::json::TypeError("files", content, "string"));
      state->Files[path] = content.get<std::string>();
    }
  }
  // The fields were filled without taking mu because the new state is not yet shared. toolRegistry
  // stays unset.
  return state;
}

}  // namespace agent
