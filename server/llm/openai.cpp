#include "llm/openai.h"

#include <mutex>
#include <set>

#include "llm/provider_error.h"

namespace llm {

using core::JSON;
using core::OrderedJSON;

namespace {

constexpr size_t kMaxStreamLine = 64 * 1024;
constexpr size_t kMaxAnswerBody = 64 << 20;

OrderedJSON messageObject(const Message& m) {
  OrderedJSON o = OrderedJSON::object();
  o["role"] = m.Role;
  o["content"] = m.Content;
  if (!m.ToolCalls.empty()) {
    OrderedJSON calls = OrderedJSON::array();
    for (const auto& c : m.ToolCalls) {
      OrderedJSON fn = OrderedJSON::object();
      fn["name"] = c.Name;
      // The arguments travel as a JSON text; an absent object is the text "null".
      fn["arguments"] = core::Dump(c.Args);
      OrderedJSON call = OrderedJSON::object();
      call["id"] = c.ID;
      call["type"] = "function";
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    o["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
  if (!m.Name.empty()) o["name"] = m.Name;
  return o;
}

OrderedJSON toolObject(const ToolSchema& t) {
  OrderedJSON fn = OrderedJSON::object();
  fn["name"] = t.Name;
  fn["description"] = t.Description;
  if (t.Parameters.is_null()) fn["parameters"] = OrderedJSON{{"type", "object"}, {"properties", OrderedJSON::object()}};
  else fn["parameters"] = OrderedJSON(t.Parameters);
  OrderedJSON o = OrderedJSON::object();
  o["type"] = "function";
  o["function"] = std::move(fn);
  return o;
}

// One tool-call object or fragment as read from an answer.
struct WireToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Reads a "tool_calls" list; a member of the wrong type makes the whole value unreadable.
core::Result<std::vector<WireToolCall>> readToolCalls(const JSON& holder) {
  std::vector<WireToolCall> out;
  const JSON* calls = core::json::Find(holder, "tool_calls");
  if (!calls || calls->is_null()) return out;
  if (!calls->is_array()) return core::Fail(core::json::TypeError("tool_calls", *calls, "array"));
  for (const auto& c : *calls) {
    if (c.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!c.is_object()) return core::Fail(core::Errorf("json: cannot read {} into a tool call", core::TypeName(c)));
    WireToolCall w;
    if (auto r = core::json::Read(c, "id", w.id); !r) return core::Fail(r.error());
    if (const JSON* fn = core::json::Find(c, "function"); fn && !fn->is_null()) {
      if (!fn->is_object()) return core::Fail(core::json::TypeError("function", *fn, "object"));
      if (auto r = core::json::Read(*fn, "name", w.name); !r) return core::Fail(r.error());
      if (auto r = core::json::Read(*fn, "arguments", w.arguments); !r) return core::Fail(r.error());
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The first choice of an answer body, or nothing when there is none. Errors when the
// body does not have the answer's form.
core::Result<const JSON*> firstChoice(const JSON& body) {
  if (!body.is_object()) return core::Fail(core::Errorf("json: cannot read {} into an answer", core::TypeName(body)));
  const JSON* choices = core::json::Find(body, "choices");
  if (!choices || choices->is_null()) return nullptr;
  if (!choices->is_array()) return core::Fail(core::json::TypeError("choices", *choices, "array"));
  for (const auto& c : *choices)
    if (!c.is_object() && !c.is_null())
      return core::Fail(core::Errorf("json: cannot read {} into a choice", core::TypeName(c)));
  if (choices->empty()) return nullptr;
  return &(*choices)[0];
}

// The "message" or "delta" of a choice: its content and tool calls.
struct WireMessage {
  std::string content;
  std::vector<WireToolCall> toolCalls;
};

core::Result<WireMessage> readMessage(const JSON& choice, std::string_view key) {
  WireMessage m;
  const JSON* msg = core::json::Find(choice, key);
  if (!msg || msg->is_null()) return m;
  if (!msg->is_object()) return core::Fail(core::json::TypeError(key, *msg, "object"));
  if (auto r = core::json::Read(*msg, "content", m.content); !r) return core::Fail(r.error());
  auto calls = readToolCalls(*msg);
  if (!calls) return core::Fail(calls.error());
  m.toolCalls = std::move(*calls);
  return m;
}

// The counts of an answer's "usage" object: "prompt_tokens" (cached ones included),
// "completion_tokens" and "prompt_tokens_details"."cached_tokens". Nothing when the
// answer has none (many streams send "usage": null on every chunk).
std::optional<TokenUsage> readUsage(const JSON& answer) {
  if (!answer.is_object()) return std::nullopt;
  const JSON* u = core::json::Find(answer, "usage");
  if (!u || !u->is_object()) return std::nullopt;
  auto in = countOf(*u, "prompt_tokens");
  auto out = countOf(*u, "completion_tokens");
  if (!in && !out) return std::nullopt;
  TokenUsage usage{in.value_or(0), out.value_or(0), std::nullopt, std::nullopt};
  if (const JSON* details = core::json::Find(*u, "prompt_tokens_details")) usage.CacheRead = countOf(*details, "cached_tokens");
  return usage;
}

// The base URLs whose services refused "stream_options", for the process's life.
struct StreamUsageRefusals {
  std::mutex mu;
  std::set<std::string> baseURLs;
};

StreamUsageRefusals& refusals() {
  static StreamUsageRefusals* r = new StreamUsageRefusals;  // never destroyed: calls may run at exit
  return *r;
}

void rememberRefusal(const std::string& baseURL) {
  auto& r = refusals();
  std::lock_guard lock(r.mu);
  r.baseURLs.insert(baseURL);
}

}  // namespace

bool RefusesStreamUsage(const std::string& baseURL) {
  auto& r = refusals();
  std::lock_guard lock(r.mu);
  return r.baseURLs.contains(baseURL);
}

OpenAIClient::OpenAIClient(std::string baseURL, std::string apiKey, std::string model, HTTPClientPtr http)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))), apiKey_(std::move(apiKey)), model_(std::move(model)),
      http_(std::move(http)) {}

std::shared_ptr<OpenAIClient> NewOpenAIClient(std::string baseURL, std::string apiKey, std::string model,
                                              HTTPClientPtr http) {
  return std::make_shared<OpenAIClient>(std::move(baseURL), std::move(apiKey), std::move(model), std::move(http));
}

std::string OpenAIClient::Body(const Request& req, bool stream, bool askUsage) const {
  OrderedJSON o = OrderedJSON::object();
  o["model"] = model_;
  OrderedJSON msgs = OrderedJSON::array();
  if (!req.SystemPrompt.empty()) {
    Message sys;
    sys.Role = "system";
    sys.Content = req.SystemPrompt;
    msgs.push_back(messageObject(sys));
  }
  for (const auto& m : req.Messages) msgs.push_back(messageObject(m));
  o["messages"] = std::move(msgs);
  if (!req.Tools.empty()) {
    OrderedJSON tools = OrderedJSON::array();
    for (const auto& t : req.Tools) tools.push_back(toolObject(t));
    o["tools"] = std::move(tools);
  }
  o["stream"] = stream;
  if (askUsage) o["stream_options"] = OrderedJSON{{"include_usage", true}};
  if (req.MaxTokens > 0) o["max_tokens"] = req.MaxTokens;
  if (req.Temperature) o["temperature"] = *req.Temperature;
  return core::Dump(o);
}

std::vector<core::http::Header> OpenAIClient::headers() const {
  std::vector<core::http::Header> h{{"Content-Type", "application/json"}};
  // "ollama" marks a local server that takes no key.
  if (!apiKey_.empty() && apiKey_ != "ollama") h.push_back({"Authorization", "Bearer " + apiKey_});
  return h;
}

core::Result<Response> OpenAIClient::CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) {
  auto resp = postJSON(httpClientOr(http_), ctx, baseURL_ + "/chat/completions", headers(), Body(req, false));
  if (!resp) {
    noteBrokenExchange(failure);
    return core::Fail(resp.error());
  }
  if ((*resp)->Status() != 200) noteRefusal(failure, **resp);
  auto body = (*resp)->ReadAll(kMaxAnswerBody);
  if (!body) {
    noteBrokenExchange(failure);
    return core::Fail(body.error());
  }
  if ((*resp)->Status() != 200) return core::Fail(core::Errorf("LLM API error {}: {}", (*resp)->Status(), *body));

  auto v = core::ParseFirst(*body);
  if (!v) return core::Fail(core::Errorf("parse response: {}", v.error()));
  auto choice = firstChoice(*v);
  if (!choice) return core::Fail(core::Errorf("parse response: {}", choice.error()));
  Response out;
  out.Usage = readUsage(*v);
  if (!*choice || (*choice)->is_null()) return out;
  auto msg = readMessage(**choice, "message");
  if (!msg) return core::Fail(core::Errorf("parse response: {}", msg.error()));
  out.Content = std::move(msg->content);
  for (auto& c : msg->toolCalls)
    out.ToolCalls.push_back(ToolCallResult{std::move(c.id), std::move(c.name), decodeArguments(c.arguments)});
  return out;
}

core::Result<std::unique_ptr<core::http::Response>> OpenAIClient::openStream(const core::Context& ctx,
                                                                             const Request& req, TryFailure* failure) {
  const std::string url = baseURL_ + "/chat/completions";
  const bool askUsage = streamUsage_ && !RefusesStreamUsage(baseURL_);
  auto resp = postJSON(httpClientOr(http_), ctx, url, headers(), Body(req, true, askUsage));
  if (!resp) noteBrokenExchange(failure);
  if (!resp || !askUsage || (*resp)->Status() != 400) return resp;
  // Some compatible services reject the option: ask once more without it. Only when
  // that request is not refused too was the option the reason, and is left out from
  // now on.
  (void)(*resp)->ReadAll(kMaxAnswerBody);
  resp = postJSON(httpClientOr(http_), ctx, url, headers(), Body(req, true, false));
  if (!resp) noteBrokenExchange(failure);
  else if ((*resp)->Status() != 400) rememberRefusal(baseURL_);
  return resp;
}

core::Result<> OpenAIClient::StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                                        TryFailure* failure) {
  auto resp = openStream(ctx, req, failure);
  if (!resp) return core::Fail(resp.error());
  if ((*resp)->Status() != 200) {
    noteRefusal(failure, **resp);
    auto body = (*resp)->ReadAll(kMaxAnswerBody);
    if (!body) return core::Fail(body.error());
    return core::Fail(core::Errorf("LLM API error {}: {}", (*resp)->Status(), *body));
  }

  OpenAIStreamDecoder decoder(emit);
  core::Result<> result;
  while (true) {
    auto line = (*resp)->ReadLine(kMaxStreamLine);
    if (!line) {
      noteBrokenExchange(failure);
      result = core::Fail(line.error());
      break;
    }
    if (!*line) break;
    auto end = decoder.Line(**line);
    if (!end) {
      result = core::Fail(end.error());
      break;
    }
    if (*end) break;
  }
  if (result) result = decoder.Finish();
  StreamChunk done;
  done.Done = true;
  if (auto r = emit(std::move(done)); !r && result) result = core::Fail(r.error());
  return result;
}

core::Result<bool> OpenAIStreamDecoder::Line(std::string_view line) {
  if (line.empty()) {  // the end of one event
    event_.clear();
    return false;
  }
  if (line.starts_with("event:")) {
    std::string_view name = line.substr(6);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    event_ = name;
    return false;
  }
  auto payloadText = dataPayload(line);
  if (!payloadText) return false;
  if (*payloadText == "[DONE]") return true;

  auto v = decodeStrict(*payloadText);
  // A payload that is not JSON is noise; one that is JSON nested too deep to take in is
  // a broken answer.
  if (!v && v.error().Is(core::JSONTooDeep())) return core::Fail(core::Errorf("parse stream event: {}", v.error()));
  bool errorEvent = event_ == "error";
  // A provider that fails after it began answering says so inside the stream: an
  // "error" member, or an event named "error". The answer so far is not the answer.
  if (!v) {
    if (errorEvent) return core::Fail(core::Errorf("LLM stream error: {}", *payloadText));
    return false;
  }
  if (v->is_object()) {
    if (const JSON* err = core::json::Find(*v, "error"); err && !isEmptyErrorValue(*err))
      return core::Fail(core::Errorf("LLM stream error: {}", describeProviderError(*err)));
  }
  if (errorEvent) return core::Fail(core::Errorf("LLM stream error: {}", describeProviderError(*v)));
  // The counts come on a chunk of their own before "[DONE]" (some services put them on
  // the last choice's chunk, or update them on every chunk): the latest stand.
  if (auto usage = readUsage(*v)) usage_ = usage;
  if (auto r = payload(*v); !r) return core::Fail(r.error());
  return false;
}

core::Result<> OpenAIStreamDecoder::Finish() {
  if (!usage_) return {};
  StreamChunk c;
  c.Usage = std::move(usage_);
  usage_.reset();
  return emit_(std::move(c));
}

core::Result<> OpenAIStreamDecoder::payload(const JSON& v) {
  // A payload that does not have the answer's form is skipped whole.
  auto choice = firstChoice(v);
  if (!choice || !*choice || (*choice)->is_null()) return {};
  std::string finish;
  if (!core::json::Read(**choice, "finish_reason", finish)) return {};
  auto delta = readMessage(**choice, "delta");
  if (!delta) return {};

  if (!delta->content.empty()) {
    StreamChunk c;
    c.Delta = std::move(delta->content);
    if (auto r = emit_(std::move(c)); !r) return r;
  }
  for (auto& f : delta->toolCalls) {
    if (calls_.empty() || (!f.id.empty() && f.id != calls_.back().id))
      calls_.push_back(PendingCall{std::move(f.id), std::move(f.name), {}});
    calls_.back().args += f.arguments;
  }
  if (finish == "tool_calls" || finish == "stop") return flushCalls();
  return {};
}

core::Result<> OpenAIStreamDecoder::flushCalls() {
  std::vector<PendingCall> calls;
  calls.swap(calls_);
  for (auto& c : calls) {
    StreamChunk chunk;
    chunk.ToolCall = ToolCallResult{std::move(c.id), std::move(c.name), decodeArguments(c.args)};
    if (auto r = emit_(std::move(chunk)); !r) return r;
  }
  return {};
}

}  // namespace llm
