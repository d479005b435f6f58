/*
 * Builds model clients from a specification. A "provider:model" text goes through buildString and
 * a record through buildMap, where settings fill any base URL or key the record leaves out.
 * Resolve builds the primary client, then the record's fallbacks the same way. It then attaches a
 * CallPolicy carrying the primary's labels, the retry count and those fallbacks. The policy is set
 * only after every fallback has built, so one bad fallback fails the whole resolution.
 */
#include "llm/resolver.h"

#include <algorithm>

#include "core/text.h"
#include "llm/anthropic.h"
#include "llm/call_policy.h"
#include "llm/http_proxy.h"
#include "llm/openai.h"

namespace llm {

namespace {

// Every Ollama client gets this key: buildMap ignores a record's api_key for ollama.
constexpr const char* kOllamaKey = "ollama";

// One specification made into a client, with the labels of its measurements.
struct Built {
  ProviderClientPtr Client;
  std::string Provider;
  std::string Model;
};

// Every OpenAI-compatible route (openai, gateway, ollama) comes through here, so each gets the
// stream-usage setting; Anthropic clients do not.
Built openAI(const ProviderSettings& s, std::string provider, std::string baseURL, std::string key, std::string model) {
  auto client = NewOpenAIClient(std::move(baseURL), std::move(key), model);
  client->SetStreamUsage(s.StreamUsage);
  return Built{std::move(client), std::move(provider), std::move(model)};
}

Built anthropic(const ProviderSettings& s, std::string key, std::string model) {
  return Built{NewAnthropicClient(std::move(key), model, s.AnthropicBaseURL), "anthropic", model};
}

// Splits at the first colon: "openai:gpt-4o" gives provider "openai" and model "gpt-4o".
Built buildString(const std::string& text, const ProviderSettings& s) {
  size_t colon = text.find(':');
  std::string provider = text.substr(0, colon);
  // With no colon the model is empty and the provider is the whole text, so "anthropic" alone
  // builds a client with no model.
  std::string model = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (provider == "openai") return openAI(s, "openai", s.OpenAIBaseURL, s.OpenAIAPIKey, model);
  // Gateway and Ollama base URLs are kept without "/v1", so it is added here; OpenAIBaseURL
  // already carries it.
  if (provider == "gateway") return openAI(s, "gateway", s.GatewayBaseURL + "/v1", s.GatewayAPIKey, model);
  if (provider == "anthropic") return anthropic(s, s.AnthropicAPIKey, model);
  if (provider == "ollama") return openAI(s, "ollama", s.OllamaBaseURL + "/v1", kOllamaKey, model);
  // Any other text is an Ollama model name, colons (tags) and all.
  return openAI(s, "ollama", s.OllamaBaseURL + "/v1", kOllamaKey, text);
}

// A text entry of the record; missing or not a text counts as empty.
std::string entry(const core::JSON& definition, const char* key) {
  auto it = definition.find(key);
  if (it == definition.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

core::Result<Built> buildMap(const core::JSON& definition, const ProviderSettings& s) {
  std::string provider = entry(definition, "provider");
  std::string model = entry(definition, "model");
  std::string baseURL = entry(definition, "base_url");
  std::string key = entry(definition, "api_key");
  // An empty record entry takes the setting, so "" and a missing entry act alike.
  auto orElse = [](std::string v, const std::string& fallback) { return v.empty() ? fallback : v; };

  if (provider == "proxy") {
    std::string callback = entry(definition, "callback_url");
    // Only the proxy needs an entry that settings cannot supply; its model may be empty.
    if (callback.empty()) return core::Fail("proxy provider requires callback_url");
    return Built{NewHTTPProxyClient(callback, model), "proxy", model};
  }
  // Ollama takes a record's base_url but never its api_key.
  if (provider == "ollama") return openAI(s, "ollama", orElse(baseURL, s.OllamaBaseURL + "/v1"), kOllamaKey, model);
  if (provider == "openai")
    return openAI(s, "openai", orElse(baseURL, s.OpenAIBaseURL), orElse(key, s.OpenAIAPIKey), model);
  if (provider == "gateway")
    return openAI(s, "gateway", orElse(baseURL, s.GatewayBaseURL + "/v1"), orElse(key, s.GatewayAPIKey), model);
  // Anthropic's base URL always comes from settings; a record's base_url is not read for it.
  if (provider == "anthropic") return anthropic(s, orElse(key, s.AnthropicAPIKey), model);
  // A missing or non-text provider reads as empty and fails here as unknown too.
  return core::Fail(core::Errorf("unknown provider: {}", core::Quote(provider)));
}

core::Result<Built> build(const core::JSON& definition, const ProviderSettings& settings) {
  if (definition.is_string()) return buildString(definition.get<std::string>(), settings);
  if (definition.is_object()) return buildMap(definition, settings);
  // Numbers, arrays, booleans and null all fail here.
  return core::Fail(core::Errorf("unsupported model definition type: {}", core::TypeName(definition)));
}

// The record's "fallbacks", each made into a client; a list of anything else counts as
// none, like the record's other entries of the wrong type. A fallback's own
// "fallbacks" are not followed.
core::Result<std::vector<CallTarget>> fallbacks(const core::JSON& definition, const ProviderSettings& settings) {
  std::vector<CallTarget> out;
  // A text specification has no fallbacks.
  if (!definition.is_object()) return out;
  auto it = definition.find("fallbacks");
  if (it == definition.end() || !it->is_array()) return out;
  for (size_t i = 0; i < it->size(); i++) {
    auto built = build((*it)[i], settings);
    // Fallbacks are numbered from 1, so a failure in the second entry reads "fallback 2: ...", and
    // the first failure stops the loop.
    if (!built) return core::Fail(core::Errorf("fallback {}: {}", i + 1, built.error()));
    // Each fallback keeps its own provider and model labels.
    out.push_back(CallTarget{built->Provider, built->Model, std::move(built->Client)});
  }
  return out;
}

}  // namespace

core::Result<Resolved> Resolve(const core::JSON& definition, const ProviderSettings& settings) {
  auto primary = build(definition, settings);
  // A primary error passes on as it is, with no prefix.
  if (!primary) return core::Fail(primary.error());
  auto others = fallbacks(definition, settings);
  if (!others) return core::Fail(others.error());
  auto policy = std::make_shared<CallPolicy>();
  policy->Provider = primary->Provider;
  policy->Model = primary->Model;
  // A negative setting counts as 0, which means one try.
  policy->MaxRetries = std::max(0, settings.MaxRetries);
  policy->Fallbacks = std::move(*others);
  primary->Client->SetPolicy(std::move(policy));
  return Resolved{primary->Client, primary->Model, primary->Provider};
}

}  // namespace llm
