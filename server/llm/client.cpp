/*
 * Converts the provider-neutral request and answer types to ordered JSON and back. Each ToJSON
 * writes members in a fixed order and leaves out optional members that are empty, zero or unset.
 * The FromJSON readers accept what ToJSON writes for responses, stream chunks, tool calls and
 * token counts. They treat null members as absent and fail with a type error when a member has the
 * wrong kind.
 */
#include "llm/client.h"

namespace llm {

using core::OrderedJSON;

OrderedJSON ToJSON(const ToolCallInfo& v) {
  return OrderedJSON{{"id", v.ID}, {"name", v.Name}, {"arguments", OrderedJSON(v.Args)}};
}

// role and content are always written, even when content is empty; the tool-call fields appear
// only when set.
OrderedJSON ToJSON(const Message& v) {
  OrderedJSON o = OrderedJSON::object();
  o["role"] = v.Role;
  o["content"] = v.Content;
  if (!v.ToolCallID.empty()) o["tool_call_id"] = v.ToolCallID;
  if (!v.Name.empty()) o["name"] = v.Name;
  if (!v.ToolCalls.empty()) {
    OrderedJSON calls = OrderedJSON::array();
    for (const auto& c : v.ToolCalls) calls.push_back(ToJSON(c));
    o["tool_calls"] = std::move(calls);
  }
  return o;
}

OrderedJSON ToJSON(const ToolSchema& v) {
  return OrderedJSON{{"name", v.Name}, {"description", v.Description}, {"parameters", OrderedJSON(v.Parameters)}};
}

OrderedJSON ToJSON(const Request& v) {
  OrderedJSON o = OrderedJSON::object();
  o["model"] = v.Model;
  OrderedJSON msgs = OrderedJSON::array();
  for (const auto& m : v.Messages) msgs.push_back(ToJSON(m));
  o["messages"] = std::move(msgs);
  if (!v.Tools.empty()) {
    OrderedJSON tools = OrderedJSON::array();
    for (const auto& t : v.Tools) tools.push_back(ToJSON(t));
    o["tools"] = std::move(tools);
  }
  if (!v.SystemPrompt.empty()) o["system_prompt"] = v.SystemPrompt;
  // A MaxTokens of 0 and an unset Temperature are both omitted, so the reader can tell "not given"
  // from a real value.
  if (v.MaxTokens != 0) o["max_tokens"] = v.MaxTokens;
  if (v.Temperature) o["temperature"] = *v.Temperature;
  return o;
}

OrderedJSON ToJSON(const TokenUsage& v) {
  OrderedJSON o = OrderedJSON::object();
  o["input_tokens"] = v.Input;
  o["output_tokens"] = v.Output;
  // The cache counts use the keys "cache_read_tokens" and "cache_creation_tokens", which
  // TokenUsageFromJSON reads back.
  if (v.CacheRead) o["cache_read_tokens"] = *v.CacheRead;
  if (v.CacheCreation) o["cache_creation_tokens"] = *v.CacheCreation;
  return o;
}

OrderedJSON ToJSON(const ToolCallResult& v) {
  return OrderedJSON{{"id", v.ID}, {"name", v.Name}, {"arguments", OrderedJSON(v.Args)}};
}

OrderedJSON ToJSON(const Response& v) {
  OrderedJSON o = OrderedJSON::object();
  o["content"] = v.Content;
  if (!v.ToolCalls.empty()) {
    OrderedJSON calls = OrderedJSON::array();
    for (const auto& c : v.ToolCalls) calls.push_back(ToJSON(c));
    o["tool_calls"] = std::move(calls);
  }
  if (v.Usage) o["usage"] = ToJSON(*v.Usage);
  return o;
}

OrderedJSON ToJSON(const StreamChunk& v) {
  OrderedJSON o = OrderedJSON::object();
  if (!v.Delta.empty()) o["delta"] = v.Delta;
  if (v.ToolCall) o["tool_call"] = ToJSON(*v.ToolCall);
  // Each member appears only when set, so a bare Done chunk serialises as {"done":true}.
  if (v.Done) o["done"] = true;
  if (v.Usage) o["usage"] = ToJSON(*v.Usage);
  return o;
}

std::optional<TokenUsage> TokenUsageFromJSON(const JSON& v) {
  auto count = [&](const char* key) -> std::optional<int64_t> {
    const JSON* n = core::json::Find(v, key);
    if (!n || !n->is_number()) return std::nullopt;
    // Fractional counts are truncated toward zero, so 12.9 becomes 12. Non-numeric values count as
    // missing.
    return n->is_number_float() ? int64_t(n->get<double>()) : n->get<int64_t>();
  };
  if (!v.is_object()) return std::nullopt;
  auto input = count("input_tokens");
  auto output = count("output_tokens");
  // At least one of the two main counts must be present; cache counts alone do not make a usage.
  if (!input && !output) return std::nullopt;
  return TokenUsage{input.value_or(0), output.value_or(0), count("cache_read_tokens"), count("cache_creation_tokens")};
}

core::Result<ToolCallResult> ToolCallResultFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a tool call", core::TypeName(v)));
  ToolCallResult r;
  if (auto e = core::json::Read(v, "id", r.ID); !e) return core::Fail(e.error());
  if (auto e = core::json::Read(v, "name", r.Name); !e) return core::Fail(e.error());
  // Missing or null arguments leave Args at its default; anything else must be an object.
  if (const JSON* args = core::json::Find(v, "arguments"); args && !args->is_null()) {
    if (!args->is_object()) return core::Fail(core::json::TypeError("arguments", *args, "object"));
    r.Args = *args;
  }
  return r;
}

core::Result<Response> ResponseFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a response", core::TypeName(v)));
  Response r;
  if (auto e = core::json::Read(v, "content", r.Content); !e) return core::Fail(e.error());
  if (const JSON* calls = core::json::Find(v, "tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) return core::Fail(core::json::TypeError("tool_calls", *calls, "array"));
    for (const auto& c : *calls) {
      // One malformed tool call fails the whole response rather than being skipped.
      auto tc = ToolCallResultFromJSON(c);
      if (!tc) return core::Fail(tc.error());
      r.ToolCalls.push_back(std::move(*tc));
    }
  }
  // A usage member that cannot be read gives no usage, not an error.
  if (const JSON* usage = core::json::Find(v, "usage")) r.Usage = TokenUsageFromJSON(*usage);
  return r;
}

core::Result<StreamChunk> StreamChunkFromJSON(const JSON& v) {
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a stream chunk", core::TypeName(v)));
  StreamChunk c;
  if (auto e = core::json::Read(v, "delta", c.Delta); !e) return core::Fail(e.error());
  // delta and done are read the same way as Response's content; the tool call and usage follow
  // ToolCallResultFromJSON and TokenUsageFromJSON.
  if (auto e = core::json::Read(v, "done", c.Done); !e) return core::Fail(e.error());
  if (const JSON* tc = core::json::Find(v, "tool_call"); tc && !tc->is_null()) {
    auto r = ToolCallResultFromJSON(*tc);
    if (!r) return core::Fail(r.error());
    c.ToolCall = std::move(*r);
  }
  if (const JSON* usage = core::json::Find(v, "usage")) c.Usage = TokenUsageFromJSON(*usage);
  return c;
}

}  // namespace llm
