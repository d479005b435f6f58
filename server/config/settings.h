#pragma once
// The server's settings, read once from the environment at start-up. Nothing changes
// them afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "llm/resolver.h"

namespace config {

struct AppConfig {
  std::string Host;                 // HOST, "0.0.0.0"
  int Port = 8000;                  // PORT, 8000
  // What model resolution needs: ANTHROPIC_API_KEY, OPENAI_API_KEY, OLLAMA_BASE_URL
  // ("http://localhost:11434"), GATEWAY_BASE_URL ("http://localhost:4000"),
  // GATEWAY_API_KEY, OPENAI_BASE_URL and ANTHROPIC_BASE_URL (unset: the providers' own
  // public addresses). Handed to assembly as it is.
  llm::ProviderSettings Providers;
  std::string TavilyAPIKey;         // TAVILY_API_KEY
  std::string GatewayTokenURL;      // GATEWAY_TOKEN_URL (kept, not used)
  std::string GatewayClientID;      // GATEWAY_CLIENT_ID (kept, not used)
  std::string GatewayClientSecret;  // GATEWAY_CLIENT_SECRET (kept, not used)
  std::string DefaultModel;         // DEFAULT_MODEL, "ollama:llama3.1:8b"
  std::string DefaultBackend;       // DEFAULT_BACKEND, "state" (kept, not used)
  std::string VarnGatewayURL;       // VARN_GATEWAY_URL; empty: local mode, no authentication
  std::string ConfigPath;           // the command line's config option, "agents.yaml"
  std::string TavilyBaseURL;     // TAVILY_BASE_URL, "https://api.tavily.com"
  // Larger request bodies are refused with 413.
  uint64_t MaxBodyBytes = 32ull << 20;  // MAX_BODY_BYTES
  // Runs (invoke and stream) at the same time; beyond it 429. 0: no limit.
  int64_t MaxConcurrentRuns = 4096;  // MAX_CONCURRENT_RUNS
  // Local mode: the DNS names besides "localhost" that the /agents API answers to, and the
  // web origins besides its own and loopback ones that may call it ("*" in either list
  // allows all). Comma-separated lists.
  std::vector<std::string> AllowedHosts;    // ALLOWED_HOSTS
  std::vector<std::string> AllowedOrigins;  // ALLOWED_ORIGINS
  // Environment variables that commands of the local shell get besides the fixed
  // allow-list (PATH, HOME, LANG, LC_*, TERM, TZ, USER). Comma-separated.
  std::vector<std::string> ShellEnvPass;  // SHELL_ENV_PASS
  // Where state is kept: empty for memory only, "sqlite:PATH" for an SQLite file.
  std::string DatabaseURL;  // DATABASE_URL
  // The newest traces kept; 0: 1,000 in memory, 100,000 in a database.
  int64_t TraceRetention = 0;  // TRACE_RETENTION
  // Model calls' token counts (and prices) shown in the traces (TRACE_USAGE=1); they reach
  // the metrics and the exported spans either way.
  bool TraceUsage = false;  // TRACE_USAGE
  // GET /metrics answers every caller, not only loopback ones (METRICS_PUBLIC=1).
  bool MetricsPublic = false;  // METRICS_PUBLIC
  // Finished traces are exported as OTLP/HTTP JSON spans when an endpoint is set. The
  // headers ("key=value,...") may hold the collector's credentials: never logged.
  std::string OTLPEndpoint;        // OTEL_EXPORTER_OTLP_ENDPOINT ("/v1/traces" is added)
  std::string OTLPTracesEndpoint;  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (taken as it is; wins)
  std::string OTLPHeaders;      // OTEL_EXPORTER_OTLP_HEADERS
  std::string OTLPServiceName;  // OTEL_SERVICE_NAME, "varnd"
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

// True when the variable is "1" or "true" (any case).
bool envFlag(const char* name);

// The variable's comma-separated items, blanks around each trimmed, empty ones dropped.
std::vector<std::string> envList(const char* name);

// The integer at the start of text as envIntOr reads it.
bool scanLeadingInt(const std::string& text, int64_t& out);

}  // namespace config
