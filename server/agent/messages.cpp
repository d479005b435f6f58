/*
 * Checks message lists against role rules and renders them as readable text. Validate checks a
 * whole conversation, role by role. ValidateUserInput is stricter: it allows only non-empty user
 * or system messages. PrettyPrint turns each message into a labelled block and writes tool-call
 * arguments through writePlain in a flat "map[k:v ...]" form. Both validators stop at the first
 * failing message and put its index in the error.
 */
#include <fmt/format.h>

#include "agent/types.h"
#include "core/text.h"

namespace agent {

bool ValidRole(std::string_view role) {
  return role == "user" || role == "assistant" || role == "system" || role == "tool";
}

bool UserInputRole(std::string_view role) { return role == "user" || role == "system"; }

// An empty list passes. A tool message may have empty content. An assistant message needs content
// or at least one tool call. For example, an assistant message with no content whose first call
// lacks an ID fails as "message[i].tool_calls[0]: missing ID".
core::Result<> Messages::Validate() const {
  for (size_t i = 0; i < size(); ++i) {
    const Message& m = (*this)[i];
    if (!ValidRole(m.Role)) return core::Fail(core::Errorf("message[{}]: unknown role {}", i, core::Quote(m.Role)));
    if (m.Role == "tool") {
      if (m.ToolCallID.empty()) return core::Fail(core::Errorf("message[{}]: tool message missing tool_call_id", i));
      if (m.Name.empty()) return core::Fail(core::Errorf("message[{}]: tool message missing name", i));
    } else if (m.Role == "user" || m.Role == "system") {
      if (m.Content.empty()) return core::Fail(core::Errorf("message[{}]: {} message has empty content", i, m.Role));
    } else {  // assistant
      if (m.Content.empty() && m.ToolCalls.empty())
        return core::Fail(core::Errorf("message[{}]: assistant message has no content and no tool calls", i));
      for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
        if (m.ToolCalls[j].ID.empty()) return core::Fail(core::Errorf("message[{}].tool_calls[{}]: missing ID", i, j));
        if (m.ToolCalls[j].Name.empty())
          return core::Fail(core::Errorf("message[{}].tool_calls[{}]: missing name", i, j));
      }
    }
  }
  return {};
}

core::Result<> Messages::ValidateUserInput() const {
  // Unlike Validate, an empty list is an error here.
  if (empty()) return core::Fail("messages must not be empty");
  for (size_t i = 0; i < size(); ++i) {
    const Message& m = (*this)[i];
    if (!UserInputRole(m.Role))
      return core::Fail(core::Errorf("message[{}]: role {} not allowed (must be \"user\" or \"system\")", i,
                                     core::Quote(m.Role)));
    if (m.Content.empty()) return core::Fail(core::Errorf("message[{}]: content must not be empty", i));
  }
  return {};
}

namespace {

// An unknown role is printed as its own text.
std::string roleLabel(const std::string& role) {
  if (role == "user") return "Human";
  if (role == "assistant") return "AI";
  if (role == "system") return "System";
  if (role == "tool") return "Tool";
  return role;
}

// A dynamic value in the plain "map[k:v ...]" form used for tool arguments.
void writePlain(std::string& out, const JSON& v) {
  // Recurses through arrays and objects. Strings are written raw, without quotes.
  switch (v.type()) {
    case JSON::value_t::null: out += "<nil>"; break;
    case JSON::value_t::string: out += v.get_ref<const std::string&>(); break;
    case JSON::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case JSON::value_t::number_float: out += core::FormatG(v.get<double>()); break;
    // Integers are converted to double and formatted with FormatG, the same as floats.
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned: out += core::FormatG(v.get<double>()); break;
    case JSON::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        writePlain(out, item);
      }
      out.push_back(']');
      break;
    }
    case JSON::value_t::object: {
      out += "map[";
      bool first = true;
      // Keys are printed in the JSON object's own iteration order, each as key:value, separated by
      // single spaces.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        out += it.key();
        out.push_back(':');
        writePlain(out, it.value());
      }
      out.push_back(']');
      break;
    }
    // Any other value type prints the same as null.
    default: out += "<nil>";
  }
}

std::string prettyMessage(const Message& m) {
  std::string out;
  // A tool result's header shows the tool name and call id, for example "[Tool: search
  // (call_id=c1)]". Other roles show only their label, such as "[AI]".
  if (m.Role == "tool") out += fmt::format("[{}: {} (call_id={})]\n", roleLabel(m.Role), m.Name, m.ToolCallID);
  else out += fmt::format("[{}]\n", roleLabel(m.Role));
  if (!m.Content.empty()) out += m.Content + "\n";
  for (const auto& c : m.ToolCalls) {
    std::string args;
    // A call with null Args prints "map[]", the same as a call with an empty object.
    if (c.Args.is_null()) args = "map[]";
    else writePlain(args, c.Args);
    out += fmt::format("  \u2192 tool_call: {}(id={}, args={})\n", c.Name, c.ID, args);
  }
  return out;
}

}  // namespace

// A blank line follows each message block.
std::string Messages::PrettyPrint() const {
  std::string out;
  for (const auto& m : *this) {
    out += prettyMessage(m);
    out += "\n";
  }
  return out;
}

}  // namespace agent
