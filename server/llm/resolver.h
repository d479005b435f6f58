#pragma once
// Turns an agent's model specification (a "provider:model" text or a record with
// provider, model and connection details) into a ready model client. A record may name
// "fallbacks": a list of further specifications in either form, tried in order when
// the model itself keeps failing for reasons that may pass.

#include <string>
#include <string_view>

#include "core/json.h"
#include "llm/client.h"

namespace llm {

// The public OpenAI API base URL.
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";

// Base URLs and keys that a specification does not give.
struct ProviderSettings {
  std::string OllamaBaseURL;   // without "/v1"
  std::string GatewayBaseURL;  // without "/v1"
  std::string GatewayAPIKey;
  std::string OpenAIAPIKey;
  std::string AnthropicAPIKey;
  std::string OpenAIBaseURL = std::string(kDefaultOpenAIBaseURL);  // with "/v1"
  std::string AnthropicBaseURL = "https://api.anthropic.com";      // "/v1/messages" is added
  // OpenAI-compatible streams ask for a closing usage chunk (OPENAI_STREAM_USAGE=1).
  bool StreamUsage = false;
  // A model call that failed before any content streamed is tried again up to this many
  // times (MODEL_MAX_RETRIES); 0 tries once, as a provider call always did.
  int MaxRetries = 0;
};

struct Resolved {
  ClientPtr Client;
  std::string Model;     // the model name handed to the client
  std::string Provider;  // the provider kind its measurements carry ("openai", "ollama", ...)
};

// The client is a provider client whose calls run under a call policy: every try
// measured, tried again up to settings.MaxRetries times, then handed to the fallbacks.
core::Result<Resolved> Resolve(const core::JSON& definition, const ProviderSettings& settings);

}  // namespace llm
