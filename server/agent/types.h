#pragma once
// The records a conversation is made of: messages, tool calls and results, todos, the
// per-thread state and the events of a run.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "llm/client.h"

namespace agent {

using core::JSON;
using core::OrderedJSON;

class Tool;
using ToolPtr = std::shared_ptr<Tool>;

struct ToolCall {
  std::string ID;
  std::string Name;
  JSON Args;            // "args"; null when the model's argument text was not a JSON object
  std::string RawArgs;  // never written out; only EstimateTokens reads it
};

struct Message {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};

struct ToolResult {
  std::string ToolCallID;
  std::string Name;
  std::string Output;
  std::string Error;
};

struct Todo {
  std::string ID;
  std::string Title;
  std::string Status;
};

Message System(std::string content);
Message Human(std::string content);
Message AI(std::string content, std::vector<ToolCall> toolCalls = {});
Message ToolMsg(std::string toolCallID, std::string toolName, std::string content);

// A list of messages with the operations of a conversation.
class Messages : public std::vector<Message> {
 public:
  using std::vector<Message>::vector;
  Messages() = default;
  Messages(std::vector<Message> v) : std::vector<Message>(std::move(v)) {}

  Messages& System(std::string content);
  Messages& Human(std::string content);
  Messages& AI(std::string content, std::vector<ToolCall> toolCalls = {});
  Messages& Tool(std::string toolCallID, std::string toolName, std::string content);

  Messages ByRole(std::string_view role) const;
  Messages UserMessages() const { return ByRole("user"); }
  Messages AssistantMessages() const { return ByRole("assistant"); }
  Messages SystemMessages() const { return ByRole("system"); }
  Messages ToolMessages() const { return ByRole("tool"); }
  std::string LastContent() const;
  Messages Concat(const Messages& other) const;
  int EstimateTokens() const;

  // Well-formedness of a conversation; the first problem found, naming the message.
  core::Result<> Validate() const;
  // What a client may send into a run: user and system messages with text.
  core::Result<> ValidateUserInput() const;
  // The conversation as readable text, one block per message.
  std::string PrettyPrint() const;
};

bool ValidRole(std::string_view role);
bool UserInputRole(std::string_view role);

// One conversation thread. The record lives in the thread store and runs change it in
// place. Runs on one thread are serialised by the store (see ThreadStore::Acquire), but
// the tool calls of one answer run in parallel: Todos, Files and the tool registry are
// guarded by mu, so tools read and change them through the methods below.
struct AgentState {
  std::string ThreadID;
  agent::Messages Messages;
  std::vector<Todo> Todos;
  std::map<std::string, std::string> Files;
  std::optional<std::map<std::string, ToolPtr>> toolRegistry;

  mutable std::mutex mu;  // guards Todos, Files and toolRegistry while tools run

  std::vector<Todo> GetTodos() const;
  void SetTodos(std::vector<Todo> todos);
  std::map<std::string, std::string> GetFiles() const;
  void PutFile(const std::string& path, std::string content);
  std::map<std::string, ToolPtr> RegisteredTools() const;
};

using AgentStatePtr = std::shared_ptr<AgentState>;

// Stores the tool under its Name() on the state, replacing one of the same name.
void RegisterToolOnState(AgentState& state, ToolPtr tool);

struct StreamEvent {
  std::string Event;
  std::string Name;
  std::string RunID;
  std::optional<JSON> Data;  // absent: key left out
  std::string ThreadID;
};

struct ModelResponse {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  // What the provider said beside the answer (never part of the JSON form): its token
  // counts when reported, and which configured provider and model answered.
  std::optional<llm::TokenUsage> Usage;
  std::string Provider;
  std::string Model;
};

// Wire forms, keys in declared order.
OrderedJSON ToJSON(const ToolCall& v);
OrderedJSON ToJSON(const Message& v);
OrderedJSON ToJSON(const Messages& v);
OrderedJSON ToJSON(const ToolResult& v);
OrderedJSON ToJSON(const Todo& v);
OrderedJSON ToJSON(const std::vector<Todo>& v);
// The state as stored (callers hold no lock; Todos and Files are read under mu).
OrderedJSON ToJSON(const AgentState& v);
OrderedJSON ToJSON(const StreamEvent& v);

// Lenient readers (request bodies).
core::Result<ToolCall> ToolCallFromJSON(const JSON& v);
core::Result<Message> MessageFromJSON(const JSON& v);
core::Result<Messages> MessagesFromJSON(const JSON& v);
// The state from its stored form (what ToJSON of a state writes); no tool registry.
core::Result<AgentStatePtr> AgentStateFromJSON(const JSON& v);

}  // namespace agent
