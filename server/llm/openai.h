#pragma once
// The client for services that speak the OpenAI chat-completions protocol: OpenAI
// itself, Ollama's compatible endpoint and the model gateway.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "llm/provider_client.h"
#include "llm/transport.h"

namespace llm {

class OpenAIClient final : public ProviderClient {
 public:
  OpenAIClient(std::string baseURL, std::string apiKey, std::string model, HTTPClientPtr http = nullptr);

  core::Result<Response> CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) override;
  core::Result<> StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                            TryFailure* failure) override;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& APIKey() const { return apiKey_; }
  const std::string& Model() const { return model_; }

  // Streamed requests ask for a closing usage chunk ("stream_options"), unless the
  // service at this base URL has refused that once. Set before the client is shared.
  void SetStreamUsage(bool on) { streamUsage_ = on; }
  bool StreamUsage() const { return streamUsage_; }

  // The request body, keys in the order the protocol lists them; askUsage adds
  // "stream_options" after "stream".
  std::string Body(const Request& req, bool stream, bool askUsage = false) const;

 private:
  std::vector<core::http::Header> headers() const;
  core::Result<std::unique_ptr<core::http::Response>> openStream(const core::Context& ctx, const Request& req,
                                                                 TryFailure* failure);
  std::string baseURL_;
  std::string apiKey_;
  std::string model_;
  HTTPClientPtr http_;
  bool streamUsage_ = false;
};

// True once the service at baseURL has answered a request with "stream_options" with
// status 400 (and one without it otherwise); such requests then go without it.
bool RefusesStreamUsage(const std::string& baseURL);

// baseURL without its trailing "/"s; the key "ollama" (or none) sends no Authorization.
std::shared_ptr<OpenAIClient> NewOpenAIClient(std::string baseURL, std::string apiKey, std::string model,
                                              HTTPClientPtr http = nullptr);

// Turns the lines of a streamed chat-completions answer into chunks. Kept apart from the
// HTTP exchange so that it can be fed recorded lines.
class OpenAIStreamDecoder {
 public:
  using Emit = EmitChunk;
  explicit OpenAIStreamDecoder(Emit emit) : emit_(std::move(emit)) {}

  // Handles one body line (without its line end). True when the answer is over
  // ("[DONE]"); an error when the provider reported one inside the stream or emit
  // failed.
  core::Result<bool> Line(std::string_view line);
  // After the answer's last line: emits the token counts when the answer had them.
  core::Result<> Finish();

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
  std::optional<TokenUsage> usage_;  // the latest counts the stream gave
};

}  // namespace llm
