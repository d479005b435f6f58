#pragma once
// Stand-in model services for tests: an OpenAI-compatible chat-completions service, the
// Anthropic Messages API and a proxy model service are all, to the client, an HTTP
// server that answers a POST with a JSON body or an event stream. ModelStandIn is such a
// server on loopback with scripted answers; the builders below write the protocols'
// bodies.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "llm/client.h"
#include "support/http_test_server.h"

namespace testsupport {

// One scripted answer.
struct ServiceReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/event-stream";
  size_t piece = 0;          // > 0: the body goes out in writes of this many bytes
  bool cutAfterBody = false;  // drop the connection after the body instead of ending it
  bool cutAtOnce = false;     // drop the connection before a byte of the answer is sent
  std::vector<Header> headers;  // sent besides Content-Type ("Retry-After", say)
  // Full control instead of the fields above.
  std::function<void(const RecordedRequest&, Reply&)> custom;
};

ServiceReply JSONReply(int status, std::string body);
ServiceReply StreamReply(std::string body, size_t piece = 0);
// A refusal with this status and a Retry-After header.
ServiceReply RetryAfterReply(int status, std::string retryAfter, std::string body = R"({"error":"busy"})");
// A dropped connection, no answer at all.
ServiceReply CutReply();

class ModelStandIn {
 public:
  ModelStandIn();

  // Replies are used in order; the last one keeps answering. With none queued the
  // answer is 500 "no scripted reply".
  void Enqueue(ServiceReply reply);

  std::string URL() const { return server_.URL(); }
  // The base URL an OpenAI-compatible client is given ("/v1" included).
  std::string OpenAIBaseURL() const { return server_.URL() + "/v1"; }
  HTTPTestServer& Server() { return server_; }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  void answer(const RecordedRequest& req, Reply& reply);
  std::mutex mu_;
  std::deque<ServiceReply> replies_;
  HTTPTestServer server_;  // last: stops before the script goes away
};

// ---- OpenAI-compatible bodies ----
// One "data: " event of a streamed answer with choices[0] = {delta, finish_reason}.
std::string OpenAIDelta(const core::JSON& delta, const std::string& finishReason = "");
std::string OpenAITextStream(const std::vector<std::string>& pieces);
std::string OpenAIDone();
// The closing usage event a stream sends when asked to ("choices": []).
std::string OpenAIUsage(int64_t prompt, int64_t completion, std::optional<int64_t> cached = std::nullopt);
// A non-streamed answer whose first choice's message has this content and tool calls.
std::string OpenAIAnswer(const std::string& content, const std::vector<llm::ToolCallResult>& calls = {});

// ---- Anthropic bodies ----
// One event: "event: <type>" and "data: <json>".
std::string AnthropicEvent(const core::JSON& event);
// startUsage goes into message_start's message, deltaUsage into message_delta, when given.
std::string AnthropicTextStream(const std::vector<std::string>& pieces, const core::JSON& startUsage = nullptr,
                                const core::JSON& deltaUsage = nullptr);
std::string AnthropicAnswer(const std::string& content, const std::vector<llm::ToolCallResult>& calls = {});

// ---- Proxy bodies ----
std::string ProxyChunk(const llm::StreamChunk& chunk);

// A conversation message of the model request.
llm::Message Msg(std::string role, std::string content, std::string toolCallID = "", std::string name = "",
                 std::vector<llm::ToolCallInfo> toolCalls = {});

// Everything a Stream call put on its queue, read until the queue closed.
std::vector<llm::StreamChunk> Drain(llm::ChunkQueue& q);

// One Stream call run as the agent loop runs it: on a task of its own, with the caller
// reading the queue (capacity 64) until it closes.
struct StreamRun {
  std::vector<llm::StreamChunk> chunks;
  core::Result<> result;
  std::string Text() const;  // the deltas joined
};
StreamRun RunStream(llm::Client& client, const llm::Request& req,
                    const core::Context& ctx = core::Context::Background());

}  // namespace testsupport
