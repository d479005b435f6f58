#pragma once
// The server's settings, read once from the environment at start-up. Nothing changes
// them afterwards.

#include <cstdint>
#include <string>

namespace server {

struct AppConfig {
  std::string Host;                 // HOST, "0.0.0.0"
  int Port = 8000;                  // PORT, 8000
  std::string AnthropicAPIKey;      // ANTHROPIC_API_KEY
  std::string OpenAIAPIKey;         // OPENAI_API_KEY
  std::string TavilyAPIKey;         // TAVILY_API_KEY
  std::string OllamaBaseURL;        // OLLAMA_BASE_URL, "http://localhost:11434"
  std::string GatewayBaseURL;       // GATEWAY_BASE_URL, "http://localhost:4000"
  std::string GatewayAPIKey;        // GATEWAY_API_KEY
  std::string GatewayTokenURL;      // GATEWAY_TOKEN_URL (kept, not used)
  std::string GatewayClientID;      // GATEWAY_CLIENT_ID (kept, not used)
  std::string GatewayClientSecret;  // GATEWAY_CLIENT_SECRET (kept, not used)
  std::string DefaultModel;         // DEFAULT_MODEL, "ollama:llama3.1:8b"
  std::string DefaultBackend;       // DEFAULT_BACKEND, "state" (kept, not used)
  std::string VarnGatewayURL;       // VARN_GATEWAY_URL; empty: local mode, no authentication
  std::string ConfigPath;           // the command line's config option, "agents.yaml"
  // Where the providers and the search service are reached; empty: the provider's own
  // public address.
  std::string OpenAIBaseURL;     // OPENAI_BASE_URL
  std::string AnthropicBaseURL;  // ANTHROPIC_BASE_URL
  std::string TavilyBaseURL;     // TAVILY_BASE_URL, "https://api.tavily.com"
  // Larger request bodies are refused with 413.
  uint64_t MaxBodyBytes = 32ull << 20;  // MAX_BODY_BYTES
};

inline constexpr const char* kDefaultConfigPath = "agents.yaml";
inline constexpr const char* kDefaultTavilyBaseURL = "https://api.tavily.com";

// Reads the variables in the order of the fields; ConfigPath is left empty for the
// caller to fill.
AppConfig LoadAppConfig();

// The variable's value, or def when it is unset or empty.
std::string envOr(const char* name, const std::string& def);
// A decimal integer scanned from the start of the variable's value (leading blanks and
// a sign allowed, anything after the digits ignored), or def when there is none.
int64_t envIntOr(const char* name, int64_t def);

// The integer at the start of text as envIntOr reads it.
bool scanLeadingInt(const std::string& text, int64_t& out);

}  // namespace server
