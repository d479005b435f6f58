#include "llm/resolver.h"

#include "core/text.h"
#include "llm/anthropic.h"
#include "llm/http_proxy.h"
#include "llm/openai.h"

namespace llm {

namespace {

constexpr const char* kOllamaKey = "ollama";

Resolved openAI(std::string baseURL, std::string key, std::string model) {
  return Resolved{NewOpenAIClient(std::move(baseURL), std::move(key), model), model};
}

Resolved anthropic(const ProviderSettings& s, std::string key, std::string model) {
  return Resolved{NewAnthropicClient(std::move(key), model, s.AnthropicBaseURL), model};
}

Resolved resolveString(const std::string& text, const ProviderSettings& s) {
  size_t colon = text.find(':');
  std::string provider = text.substr(0, colon);
  std::string model = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (provider == "openai") return openAI(s.OpenAIBaseURL, s.OpenAIAPIKey, model);
  if (provider == "gateway") return openAI(s.GatewayBaseURL + "/v1", s.GatewayAPIKey, model);
  if (provider == "anthropic") return anthropic(s, s.AnthropicAPIKey, model);
  if (provider == "ollama") return openAI(s.OllamaBaseURL + "/v1", kOllamaKey, model);
  // Any other text is an Ollama model name, colons (tags) and all.
  return openAI(s.OllamaBaseURL + "/v1", kOllamaKey, text);
}

// A text entry of the record; missing or not a text counts as empty.
std::string entry(const core::JSON& definition, const char* key) {
  auto it = definition.find(key);
  if (it == definition.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

core::Result<Resolved> resolveMap(const core::JSON& definition, const ProviderSettings& s) {
  std::string provider = entry(definition, "provider");
  std::string model = entry(definition, "model");
  std::string baseURL = entry(definition, "base_url");
  std::string key = entry(definition, "api_key");
  auto orElse = [](std::string v, const std::string& fallback) { return v.empty() ? fallback : v; };

  if (provider == "proxy") {
    std::string callback = entry(definition, "callback_url");
    if (callback.empty()) return core::Fail("proxy provider requires callback_url");
    return Resolved{NewHTTPProxyClient(callback, model), model};
  }
  if (provider == "ollama") return openAI(orElse(baseURL, s.OllamaBaseURL + "/v1"), kOllamaKey, model);
  if (provider == "openai") return openAI(orElse(baseURL, s.OpenAIBaseURL), orElse(key, s.OpenAIAPIKey), model);
  if (provider == "gateway")
    return openAI(orElse(baseURL, s.GatewayBaseURL + "/v1"), orElse(key, s.GatewayAPIKey), model);
  if (provider == "anthropic") return anthropic(s, orElse(key, s.AnthropicAPIKey), model);
  return core::Fail(core::Errorf("unknown provider: {}", core::Quote(provider)));
}

}  // namespace

core::Result<Resolved> Resolve(const core::JSON& definition, const ProviderSettings& settings) {
  if (definition.is_string()) return resolveString(definition.get<std::string>(), settings);
  if (definition.is_object()) return resolveMap(definition, settings);
  return core::Fail(core::Errorf("unsupported model definition type: {}", core::TypeName(definition)));
}

}  // namespace llm
