/*
 * Talks to the Anthropic Messages API. Body turns the generic Request into the protocol's JSON:
 * system messages go into one "system" text, and assistant tool calls and tool results become
 * typed content blocks. CallOnce posts a non-streamed request and folds the answer's text blocks
 * and tool_use blocks into a Response. StreamOnce posts a streamed request and feeds each body
 * line to an AnthropicStreamDecoder, which emits text deltas as they arrive, a tool call when its
 * block closes, then the token counts and a Done chunk at "message_stop". Both calls record
 * connection failures and refusals in the TryFailure they are given.
 */
#include "llm/anthropic.h"

#include "llm/provider_error.h"

namespace llm {

using core::JSON;
using core::OrderedJSON;

namespace {

// A single stream line may be at most 1 MiB and a whole non-streamed answer at most 64 MiB.
constexpr size_t kMaxStreamLine = 1 << 20;
constexpr size_t kMaxAnswerBody = 64 << 20;
constexpr int kDefaultMaxTokens = 4096;

// A content block, keys in the protocol's order; empty members are left out.
struct Block {
  std::string type, text, id, name;
  std::optional<JSON> input;
  std::string toolUseID, content;

  OrderedJSON ToJSON() const {
    OrderedJSON o = OrderedJSON::object();
    o["type"] = type;
    // Empty strings are left out, so a tool_result with empty content carries no "content" member.
    // input is sent whenever it is set, even when it is the empty object.
    if (!text.empty()) o["text"] = text;
    if (!id.empty()) o["id"] = id;
    if (!name.empty()) o["name"] = name;
    if (input) o["input"] = OrderedJSON(*input);
    if (!toolUseID.empty()) o["tool_use_id"] = toolUseID;
    if (!content.empty()) o["content"] = content;
    return o;
  }
};

OrderedJSON messageObject(const Message& m) {
  OrderedJSON o = OrderedJSON::object();
  // An assistant message with tool calls becomes one text block (only if it has text) followed by
  // one tool_use block per call, in the calls' order.
  if (m.Role == "assistant" && !m.ToolCalls.empty()) {
    OrderedJSON blocks = OrderedJSON::array();
    if (!m.Content.empty()) {
      Block text;
      text.type = "text";
      text.text = m.Content;
      blocks.push_back(text.ToJSON());
    }
    for (const auto& c : m.ToolCalls) {
      // The API requires "input" on every tool_use block: a call without arguments
      // sends the empty object rather than leaving the member out.
      Block use;
      use.type = "tool_use";
      use.id = c.ID;
      use.name = c.Name;
      use.input = c.Args.is_object() ? c.Args : JSON::object();
      blocks.push_back(use.ToJSON());
    }
    o["role"] = "assistant";
    o["content"] = std::move(blocks);
  } else if (m.Role == "tool") {
    // The protocol has no tool role: a tool's answer travels as a user message holding one
    // tool_result block tied to the call by its id.
    OrderedJSON blocks = OrderedJSON::array();
    Block result;
    result.type = "tool_result";
    result.toolUseID = m.ToolCallID;
    result.content = m.Content;
    blocks.push_back(result.ToJSON());
    o["role"] = "user";
    o["content"] = std::move(blocks);
  } else {
    o["role"] = m.Role;
    o["content"] = m.Content;
  }
  return o;
}

OrderedJSON toolObject(const ToolSchema& t) {
  OrderedJSON o = OrderedJSON::object();
  o["name"] = t.Name;
  o["description"] = t.Description;
  // A tool with null Parameters is still given a schema: an object with no properties.
  if (t.Parameters.is_null()) o["input_schema"] = OrderedJSON{{"type", "object"}, {"properties", OrderedJSON::object()}};
  else o["input_schema"] = OrderedJSON(t.Parameters);
  return o;
}

// The system text: the request's system prompt, then the texts of the conversation's
// system messages (which hooks and summaries use), separated by blank lines.
std::string systemText(const Request& req) {
  std::string out = req.SystemPrompt;
  for (const auto& m : req.Messages) {
    if (m.Role != "system" || m.Content.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += m.Content;
  }
  return out;
}

}  // namespace

AnthropicClient::AnthropicClient(std::string apiKey, std::string model, std::string baseURL, HTTPClientPtr http)
    : apiKey_(std::move(apiKey)), model_(std::move(model)), baseURL_(trimTrailingSlashes(std::move(baseURL))),
      http_(std::move(http)) {}

std::shared_ptr<AnthropicClient> NewAnthropicClient(std::string apiKey, std::string model, std::string baseURL,
                                                    HTTPClientPtr http) {
  return std::make_shared<AnthropicClient>(std::move(apiKey), std::move(model), std::move(baseURL), std::move(http));
}

std::string AnthropicClient::Body(const Request& req, bool stream) const {
  OrderedJSON o = OrderedJSON::object();
  o["model"] = model_;
  OrderedJSON msgs = OrderedJSON::array();
  // System messages are left out here because systemText already merged them into the top-level
  // "system" member.
  for (const auto& m : req.Messages)
    if (m.Role != "system") msgs.push_back(messageObject(m));
  o["messages"] = std::move(msgs);
  if (std::string sys = systemText(req); !sys.empty()) o["system"] = std::move(sys);
  // A MaxTokens of 0 means "unset" and becomes 4096; the API requires the member on every request.
  o["max_tokens"] = req.MaxTokens == 0 ? kDefaultMaxTokens : req.MaxTokens;
  o["stream"] = stream;
  if (!req.Tools.empty()) {
    OrderedJSON tools = OrderedJSON::array();
    for (const auto& t : req.Tools) tools.push_back(toolObject(t));
    o["tools"] = std::move(tools);
  }
  return core::Dump(o);
}

std::vector<core::http::Header> AnthropicClient::setHeaders() const {
  return {{"Content-Type", "application/json"}, {"x-api-key", apiKey_}, {"anthropic-version", "2023-06-01"}};
}

core::Result<Response> AnthropicClient::CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) {
  auto resp = postJSON(httpClientOr(http_), ctx, baseURL_ + "/v1/messages", setHeaders(), Body(req, false));
  if (!resp) {
    noteBrokenExchange(failure);
    return core::Fail(resp.error());
  }
  // The refusal is noted before the body is read, so its status is recorded even when reading the
  // body then fails.
  if ((*resp)->Status() != 200) noteRefusal(failure, **resp);
  auto body = (*resp)->ReadAll(kMaxAnswerBody);
  if (!body) {
    noteBrokenExchange(failure);
    return core::Fail(body.error());
  }
  // For a non-200 status, the raw body becomes the error text, for example "Anthropic API error
  // 529: {...}".
  if ((*resp)->Status() != 200) return core::Fail(core::Errorf("Anthropic API error {}: {}", (*resp)->Status(), *body));

  auto v = core::ParseFirst(*body);
  if (!v) return core::Fail(core::Errorf("parse response: {}", v.error()));
  if (!v->is_object())
    return core::Fail(core::Errorf("parse response: json: cannot read {} into an answer", core::TypeName(*v)));
  Response out;
  if (const JSON* usage = core::json::Find(*v, "usage")) out.Usage = AnthropicUsage(*usage);
  const JSON* content = core::json::Find(*v, "content");
  // An answer with no content, or a null one, is still a success and carries only its usage.
  if (!content || content->is_null()) return out;
  if (!content->is_array()) return core::Fail(core::Errorf("parse response: {}", core::json::TypeError("content", *content, "array")));
  for (const auto& b : *content) {
    if (b.is_null()) continue;
    if (!b.is_object())
      return core::Fail(core::Errorf("parse response: json: cannot read {} into a content block", core::TypeName(b)));
    std::string type, text, id, name;
    for (auto [key, field] : {std::pair{"type", &type}, {"text", &text}, {"id", &id}, {"name", &name}})
      if (auto r = core::json::Read(b, key, *field); !r) return core::Fail(core::Errorf("parse response: {}", r.error()));
    if (type == "text") {
      // Text blocks are joined with nothing between them; block types other than text and tool_use
      // are ignored.
      out.Content += text;
    } else if (type == "tool_use") {
      const JSON* input = core::json::Find(b, "input");
      // Input that is missing or not an object gives null arguments.
      out.ToolCalls.push_back(ToolCallResult{id, name, input && input->is_object() ? *input : JSON()});
    }
  }
  return out;
}

core::Result<> AnthropicClient::StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                                           TryFailure* failure) {
  auto resp = postJSON(httpClientOr(http_), ctx, baseURL_ + "/v1/messages", setHeaders(), Body(req, true));
  if (!resp) {
    noteBrokenExchange(failure);
    return core::Fail(resp.error());
  }
  // On a non-200 status, the body is read whole as the error text instead of being decoded as a
  // stream.
  if ((*resp)->Status() != 200) {
    noteRefusal(failure, **resp);
    auto body = (*resp)->ReadAll(kMaxAnswerBody);
    if (!body) return core::Fail(body.error());
    return core::Fail(core::Errorf("Anthropic API error {}: {}", (*resp)->Status(), *body));
  }

  AnthropicStreamDecoder decoder(emit);
  while (true) {
    auto line = (*resp)->ReadLine(kMaxStreamLine);
    if (!line) {
      noteBrokenExchange(failure);
      return core::Fail(line.error());
    }
    // A body that ends cleanly without "message_stop" still returns success, but the consumer
    // never receives a Done chunk.
    if (!*line) break;  // the body ended without "message_stop": no Done chunk
    auto end = decoder.Line(**line);
    if (!end) return core::Fail(end.error());
    if (*end) break;
  }
  return {};
}

core::Result<bool> AnthropicStreamDecoder::Line(std::string_view line) {
  auto payloadText = dataPayload(line);
  // Lines without a data payload, such as event names, comments and blank separators, are skipped.
  if (!payloadText) return false;
  auto v = decodeStrict(*payloadText);
  // A payload that is not JSON is skipped; one nested too deep to take in fails the call.
  if (!v && v.error().Is(core::JSONTooDeep())) return core::Fail(core::Errorf("parse stream event: {}", v.error()));
  // Every unrecognised or malformed event returns false, so the stream goes on; only errors end it
  // early.
  if (!v || !v->is_object()) return false;
  std::string type;
  if (!core::json::Read(*v, "type", type)) return false;

  if (type == "content_block_start") {
    const JSON* block = core::json::Find(*v, "content_block");
    if (!block || !block->is_object()) return false;
    std::string blockType, id, name;
    if (!core::json::Read(*block, "type", blockType) || !core::json::Read(*block, "id", id) ||
        !core::json::Read(*block, "name", name))
      return false;
    // Only tool_use blocks start a call. Text blocks leave current_ empty, and their stop event is
    // ignored at the id check below.
    if (blockType == "tool_use") {
      const JSON* input = core::json::Find(*block, "input");
      current_ = CurrentCall{std::move(id), std::move(name), {}, input ? *input : JSON()};
    }
  } else if (type == "content_block_delta") {
    const JSON* delta = core::json::Find(*v, "delta");
    if (!delta || !delta->is_object()) return false;
    std::string deltaType, text, partial;
    if (!core::json::Read(*delta, "type", deltaType) || !core::json::Read(*delta, "text", text) ||
        !core::json::Read(*delta, "partial_json", partial))
      return false;
    // Text is forwarded as soon as it arrives. Tool input fragments are only collected, because a
    // partial JSON string cannot be parsed until the block closes.
    if (deltaType == "text_delta" && !text.empty()) {
      StreamChunk c;
      c.Delta = std::move(text);
      if (auto r = emit_(std::move(c)); !r) return core::Fail(r.error());
    } else if (deltaType == "input_json_delta" && !partial.empty()) {
      current_.args += partial;
    }
  } else if (type == "content_block_stop") {
    if (current_.id.empty()) return false;
    CurrentCall call = std::move(current_);
    current_ = CurrentCall{};
    // A tool without parameters streams no input at all; its block's own input
    // (normally {}) is then the arguments.
    JSON args = call.args.empty() ? (call.startInput.is_object() ? call.startInput : JSON())
                                  : decodeArguments(call.args);
    StreamChunk c;
    c.ToolCall = ToolCallResult{std::move(call.id), std::move(call.name), std::move(args)};
    if (auto r = emit_(std::move(c)); !r) return core::Fail(r.error());
  } else if (type == "message_start") {
    if (const JSON* message = core::json::Find(*v, "message"); message && message->is_object())
      if (const JSON* usage = core::json::Find(*message, "usage")) noteUsage(*usage);
  } else if (type == "message_delta") {
    if (const JSON* usage = core::json::Find(*v, "usage")) noteUsage(*usage);
  } else if (type == "message_stop") {
    // The counts go out before Done, and usage_ is cleared so a repeated "message_stop" cannot
    // send them twice.
    if (usage_) {
      StreamChunk counts;
      counts.Usage = std::move(usage_);
      usage_.reset();
      if (auto r = emit_(std::move(counts)); !r) return core::Fail(r.error());
    }
    StreamChunk done;
    done.Done = true;
    if (auto r = emit_(std::move(done)); !r) return core::Fail(r.error());
    // Returning true tells StreamOnce to stop reading the body.
    return true;
  } else if (type == "error") {
    // An error after the answer began (overload, for one) fails the call rather than
    // ending it as a partial answer.
    const JSON* err = core::json::Find(*v, "error");
    std::string errType, message;
    if (err && err->is_object()) {
      (void)core::json::Read(*err, "type", errType);
      (void)core::json::Read(*err, "message", message);
    }
    // When the error object gives neither a type nor a message, the error text describes the
    // object itself, or the raw payload when there is no "error" member.
    if (errType.empty() && message.empty())
      return core::Fail(core::Errorf("Anthropic stream error: {}", err ? describeProviderError(*err) : std::string(*payloadText)));
    return core::Fail(core::Errorf("Anthropic stream error: {}: {}", errType, message));
  }
  return false;
}

void AnthropicStreamDecoder::noteUsage(const JSON& usage) {
  // "message_start" gives the input counts and a first output count; each
  // "message_delta" gives the output so far (and may repeat the input counts).
  if (!usage.is_object()) return;
  TokenUsage next = usage_.value_or(TokenUsage{});
  if (auto all = AnthropicUsage(usage)) {
    // The input-side counts are replaced only when the event carries them, and output only when it
    // carries output_tokens. For example, start {input_tokens:10, output_tokens:1} then delta
    // {output_tokens:25} gives Input 10, Output 25.
    if (countOf(usage, "input_tokens") || all->CacheRead || all->CacheCreation) {
      next.Input = all->Input;
      next.CacheRead = all->CacheRead;
      next.CacheCreation = all->CacheCreation;
    }
    if (countOf(usage, "output_tokens")) next.Output = all->Output;
    usage_ = next;
  }
}

std::optional<TokenUsage> AnthropicUsage(const JSON& usage) {
  auto input = countOf(usage, "input_tokens");
  auto output = countOf(usage, "output_tokens");
  auto cacheRead = countOf(usage, "cache_read_input_tokens");
  auto cacheCreation = countOf(usage, "cache_creation_input_tokens");
  // An object with none of the four counts yields no usage at all, rather than zeros.
  if (!input && !output && !cacheRead && !cacheCreation) return std::nullopt;
  TokenUsage out;
  // Input sums all three prompt parts. For example, input_tokens 10, cache_read 200 and
  // cache_creation 5 give Input 215, while CacheRead and CacheCreation keep 200 and 5.
  out.Input = input.value_or(0) + cacheRead.value_or(0) + cacheCreation.value_or(0);
  out.Output = output.value_or(0);
  out.CacheRead = cacheRead;
  out.CacheCreation = cacheCreation;
  return out;
}

}  // namespace llm
