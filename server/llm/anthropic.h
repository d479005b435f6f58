#pragma once
// The client for the Anthropic Messages API.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "llm/provider_client.h"
#include "llm/transport.h"

namespace llm {

// The public Anthropic API host; the client posts to it followed by "/v1/messages".
inline constexpr std::string_view kDefaultAnthropicBaseURL = "https://api.anthropic.com";

class AnthropicClient final : public ProviderClient {
 public:
  AnthropicClient(std::string apiKey, std::string model, std::string baseURL = std::string(kDefaultAnthropicBaseURL),
                  HTTPClientPtr http = nullptr);

  core::Result<Response> CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) override;
  core::Result<> StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                            TryFailure* failure) override;

  const std::string& APIKey() const { return apiKey_; }
  const std::string& Model() const { return model_; }
  const std::string& BaseURL() const { return baseURL_; }

  // The request body, keys in the order the protocol lists them.
  std::string Body(const Request& req, bool stream) const;

 private:
  std::vector<core::http::Header> setHeaders() const;
  std::string apiKey_;
  std::string model_;
  std::string baseURL_;
  HTTPClientPtr http_;
};

std::shared_ptr<AnthropicClient> NewAnthropicClient(std::string apiKey, std::string model,
                                                    std::string baseURL = std::string(kDefaultAnthropicBaseURL),
                                                    HTTPClientPtr http = nullptr);

// Turns the lines of a streamed Messages answer into chunks. Kept apart from the HTTP
// exchange so that it can be fed recorded lines.
class AnthropicStreamDecoder {
 public:
  using Emit = EmitChunk;
  explicit AnthropicStreamDecoder(Emit emit) : emit_(std::move(emit)) {}

  // Handles one body line. True at "message_stop" (after the token counts, when the
  // answer gave any, and the Done chunk); an error when the provider sent an error
  // event or emit failed.
  core::Result<bool> Line(std::string_view line);

 private:
  struct CurrentCall {
    std::string id;
    std::string name;
    std::string args;
    core::JSON startInput;  // the block's own "input" from its start
  };
  void noteUsage(const core::JSON& usage);

  Emit emit_;
  CurrentCall current_;
  std::optional<TokenUsage> usage_;
};

// The counts of a Messages "usage" object. Input counts every token of the prompt:
// "input_tokens" (the uncached part) plus "cache_read_input_tokens" and
// "cache_creation_input_tokens", as other providers count it.
std::optional<TokenUsage> AnthropicUsage(const core::JSON& usage);

}  // namespace llm
