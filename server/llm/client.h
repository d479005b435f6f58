#pragma once
// The provider-neutral model request and answer, and the client contract that every
// model provider implements.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace llm {

using core::JSON;

// A tool call inside a conversation message.
struct ToolCallInfo {
  std::string ID;
  std::string Name;
  JSON Args;  // "arguments"; null when absent
};

struct Message {
  std::string Role;
  std::string Content;
  std::string ToolCallID;
  std::string Name;
  std::vector<ToolCallInfo> ToolCalls;
};

struct ToolSchema {
  std::string Name;
  std::string Description;
  JSON Parameters;  // a JSON Schema object; null when absent
};

struct Request {
  std::string Model;
  std::vector<Message> Messages;
  std::vector<ToolSchema> Tools;
  std::string SystemPrompt;
  int MaxTokens = 0;
  std::optional<double> Temperature;
};

// A tool call returned by the model. Args is null when the model's argument text did
// not decode to a JSON object.
struct ToolCallResult {
  std::string ID;
  std::string Name;
  JSON Args;
};

// Tokens a provider counted for one answer. The cache counts are those of providers
// that report them.
struct TokenUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  std::optional<int64_t> CacheRead;
  std::optional<int64_t> CacheCreation;
};

struct Response {
  std::string Content;
  std::vector<ToolCallResult> ToolCalls;
  // Known only when the provider reported it; never part of the wire form.
  std::optional<TokenUsage> Usage;
  // Which configured provider and model gave the answer (a fallback may have); empty
  // when the client does not say.
  std::string Provider;
  std::string Model;
};

struct StreamChunk {
  std::string Delta;
  std::optional<ToolCallResult> ToolCall;
  bool Done = false;
  std::optional<core::Error> Error;  // the stream failed; always the last chunk
  // The answer's token counts, on a chunk of their own when the provider reports them.
  std::optional<TokenUsage> Usage;
  // Set on the closing (Done) chunk by clients that know who answered.
  std::string Provider;
  std::string Model;
};

using ChunkQueue = core::Channel<StreamChunk>;

class Client {
 public:
  virtual ~Client() = default;
  // One non-streamed request; on success the Response is always present.
  virtual core::Result<Response> Call(const core::Context& ctx, const Request& req) = 0;
  // One streamed request: puts the answer on out piece by piece and closes out on every
  // path. On failure the last chunk carries the error, which is also returned.
  virtual core::Result<> Stream(const core::Context& ctx, const Request& req, ChunkQueue& out) = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// Wire forms (the proxy protocol sends and receives exactly these). Token counts travel
// as "usage": {"input_tokens", "output_tokens", "cache_read_tokens",
// "cache_creation_tokens"} (the cache counts left out when unknown) on an answer or on
// any chunk, and are read leniently: a "usage" that is not such an object is ignored.
core::OrderedJSON ToJSON(const TokenUsage& v);
core::OrderedJSON ToJSON(const ToolCallInfo& v);
core::OrderedJSON ToJSON(const Message& v);
core::OrderedJSON ToJSON(const ToolSchema& v);
core::OrderedJSON ToJSON(const Request& v);
core::OrderedJSON ToJSON(const ToolCallResult& v);
core::OrderedJSON ToJSON(const Response& v);
core::OrderedJSON ToJSON(const StreamChunk& v);

// Lenient readers of the same forms.
core::Result<ToolCallResult> ToolCallResultFromJSON(const JSON& v);
core::Result<Response> ResponseFromJSON(const JSON& v);
core::Result<StreamChunk> StreamChunkFromJSON(const JSON& v);
std::optional<TokenUsage> TokenUsageFromJSON(const JSON& v);

}  // namespace llm
