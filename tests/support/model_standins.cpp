/*
 * Builds scripted answers and protocol bodies for tests, and plays the service's side of each
 * exchange. Enqueue appends ServiceReply values under a mutex. The server's handler thread calls
 * answer, which takes the front reply under the same mutex and, once the lock is released, either
 * runs a custom handler, cuts the connection, sends a whole response or streams the body. The body
 * builders return event strings that each end with a blank line. RunStream runs a client's Stream
 * call on a second thread while the caller drains its queue.
 */
#include "support/model_standins.h"

#include <thread>

namespace testsupport {

using core::JSON;

ServiceReply JSONReply(int status, std::string body) {
  ServiceReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

// Status 200 and the event-stream content type stay as they are. With piece 0 and no cut flag,
// answer still sends the body as one Content-Length response rather than a stream.
ServiceReply StreamReply(std::string body, size_t piece) {
  ServiceReply r;
  r.body = std::move(body);
  r.piece = piece;
  return r;
}

ServiceReply RetryAfterReply(int status, std::string retryAfter, std::string body) {
  ServiceReply r = JSONReply(status, std::move(body));
  r.headers.push_back({"Retry-After", std::move(retryAfter)});
  return r;
}

ServiceReply CutReply() {
  ServiceReply r;
  r.cutAtOnce = true;
  return r;
}

ModelStandIn::ModelStandIn() : server_([this](const RecordedRequest& req, Reply& reply) { answer(req, reply); }) {}

void ModelStandIn::Enqueue(ServiceReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void ModelStandIn::answer(const RecordedRequest& req, Reply& reply) {
  ServiceReply r;
  {
    std::lock_guard lock(mu_);
    // The reply is copied and the last one is never popped. With [A, B] queued, the first request
    // gets A, and the second and every later request get B.
    if (replies_.empty()) {
      reply.Send(500, "no scripted reply");
      return;
    }
    r = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
  }
  // The reply is carried out after the lock is released, so a custom handler or a slow stream
  // never blocks Enqueue.
  if (r.custom) {
    r.custom(req, reply);
    return;
  }
  if (r.cutAtOnce) {
    reply.Cut();
    return;
  }
  std::vector<Header> headers{{"Content-Type", r.contentType}};
  headers.insert(headers.end(), r.headers.begin(), r.headers.end());
  // Only pieces or a cut after the body need streaming. Start uses chunked framing, so with
  // cutAfterBody the connection drops in place of End, before the closing chunk.
  if (r.piece == 0 && !r.cutAfterBody) {
    reply.Send(r.status, std::move(headers), r.body);
    return;
  }
  reply.Start(r.status, std::move(headers));
  reply.Write(r.body, r.piece);
  if (r.cutAfterBody) reply.Cut();
  else reply.End();
}

std::string OpenAIDelta(const JSON& delta, const std::string& finishReason) {
  JSON choice = {{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  if (!finishReason.empty()) choice["finish_reason"] = finishReason;
  JSON chunk = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", JSON::array({choice})}};
  return "data: " + core::Dump(chunk) + "\n\n";
}

std::string OpenAITextStream(const std::vector<std::string>& pieces) {
  // A text stream is an assistant role delta with empty content, then one delta per piece, then a
  // delta with finish_reason stop, then the done marker.
  std::string out = OpenAIDelta({{"role", "assistant"}, {"content", ""}});
  for (const auto& p : pieces) out += OpenAIDelta({{"content", p}});
  out += OpenAIDelta(JSON::object(), "stop");
  return out + OpenAIDone();
}

std::string OpenAIDone() { return "data: [DONE]\n\n"; }

std::string OpenAIUsage(int64_t prompt, int64_t completion, std::optional<int64_t> cached) {
  // total_tokens is the sum: prompt 10 and completion 5 give 15.
  JSON usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
  if (cached) usage["prompt_tokens_details"] = {{"cached_tokens", *cached}};
  JSON chunk = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", JSON::array()}, {"usage", usage}};
  return "data: " + core::Dump(chunk) + "\n\n";
}

std::string OpenAIAnswer(const std::string& content, const std::vector<llm::ToolCallResult>& calls) {
  JSON message = {{"role", "assistant"}, {"content", content}};
  if (!calls.empty()) {
    JSON list = JSON::array();
    // Here arguments carry Args dumped to a JSON string, while AnthropicAnswer keeps them as an
    // object under input.
    for (const auto& c : calls)
      list.push_back({{"id", c.ID}, {"type", "function"}, {"function", {{"name", c.Name}, {"arguments", core::Dump(c.Args)}}}});
    message["tool_calls"] = list;
  }
  JSON body = {{"id", "chatcmpl-1"},
               {"object", "chat.completion"},
               {"choices", JSON::array({{{"index", 0}, {"message", message}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})}};
  return core::Dump(body);
}

std::string AnthropicEvent(const JSON& event) {
  return "event: " + event.value("type", std::string()) + "\ndata: " + core::Dump(event) + "\n\n";
}

std::string AnthropicTextStream(const std::vector<std::string>& pieces, const JSON& startUsage, const JSON& deltaUsage) {
  JSON message = {{"id", "msg_1"}, {"role", "assistant"}};
  if (!startUsage.is_null()) message["usage"] = startUsage;
  std::string out = AnthropicEvent({{"type", "message_start"}, {"message", message}});
  out += AnthropicEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& p : pieces)
    out += AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
  out += AnthropicEvent({{"type", "content_block_stop"}, {"index", 0}});
  JSON delta = {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}};
  if (!deltaUsage.is_null()) delta["usage"] = deltaUsage;
  out += AnthropicEvent(delta);
  return out + AnthropicEvent({{"type", "message_stop"}});
}

std::string AnthropicAnswer(const std::string& content, const std::vector<llm::ToolCallResult>& calls) {
  JSON blocks = JSON::array();
  // Empty content adds no text block, so a tool-only answer holds only tool_use blocks.
  if (!content.empty()) blocks.push_back({{"type", "text"}, {"text", content}});
  for (const auto& c : calls) blocks.push_back({{"type", "tool_use"}, {"id", c.ID}, {"name", c.Name}, {"input", c.Args}});
  JSON body = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", blocks},
               {"stop_reason", calls.empty() ? "end_turn" : "tool_use"}};
  return core::Dump(body);
}

std::string ProxyChunk(const llm::StreamChunk& chunk) { return "data: " + core::Dump(llm::ToJSON(chunk)) + "\n\n"; }

std::vector<llm::StreamChunk> Drain(llm::ChunkQueue& q) {
  std::vector<llm::StreamChunk> out;
  while (auto c = q.Receive()) out.push_back(std::move(*c));
  return out;
}

llm::Message Msg(std::string role, std::string content, std::string toolCallID, std::string name,
                 std::vector<llm::ToolCallInfo> toolCalls) {
  llm::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCallID = std::move(toolCallID);
  m.Name = std::move(name);
  m.ToolCalls = std::move(toolCalls);
  return m;
}

std::string StreamRun::Text() const {
  std::string out;
  for (const auto& c : chunks) out += c.Delta;
  return out;
}

StreamRun RunStream(llm::Client& client, const llm::Request& req, const core::Context& ctx) {
  llm::ChunkQueue q(64);
  StreamRun run;
  // The task writes into run and reads client, req and ctx by reference; the join below keeps all
  // of them alive until Stream returns. Draining on this thread at the same time empties the
  // 64-slot queue while Stream is still filling it.
  std::thread task([&] { run.result = client.Stream(ctx, req, q); });
  run.chunks = Drain(q);
  task.join();
  return run;
}

}  // namespace testsupport
