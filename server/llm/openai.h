#pragma once
// The client for services that speak the OpenAI chat-completions protocol: OpenAI
// itself, Ollama's compatible endpoint and the model gateway.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "llm/transport.h"

namespace llm {

class OpenAIClient final : public Client {
 public:
  OpenAIClient(std::string baseURL, std::string apiKey, std::string model, HTTPClientPtr http = nullptr);

  core::Result<Response> Call(const core::Context& ctx, const Request& req) override;
  core::Result<> Stream(const core::Context& ctx, const Request& req, ChunkQueue& out) override;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& APIKey() const { return apiKey_; }
  const std::string& Model() const { return model_; }

  // The request body, keys in the order the protocol lists them.
  std::string Body(const Request& req, bool stream) const;

 private:
  std::vector<core::http::Header> headers() const;
  std::string baseURL_;
  std::string apiKey_;
  std::string model_;
  HTTPClientPtr http_;
};

// baseURL without its trailing "/"s; the key "ollama" (or none) sends no Authorization.
std::shared_ptr<OpenAIClient> NewOpenAIClient(std::string baseURL, std::string apiKey, std::string model,
                                              HTTPClientPtr http = nullptr);

// Turns the lines of a streamed chat-completions answer into chunks. Kept apart from the
// HTTP exchange so that it can be fed recorded lines.
class OpenAIStreamDecoder {
 public:
  using Emit = std::function<core::Result<>(StreamChunk)>;
  explicit OpenAIStreamDecoder(Emit emit) : emit_(std::move(emit)) {}

  // Handles one body line (without its line end). True when the answer is over
  // ("[DONE]"); an error when the provider reported one inside the stream or emit
  // failed.
  core::Result<bool> Line(std::string_view line);

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string args;
  };
  core::Result<> payload(const core::JSON& v);
  core::Result<> flushCalls();

  Emit emit_;
  std::string event_;  // the SSE event name of the event being read
  std::vector<PendingCall> calls_;
};

}  // namespace llm
