/*
 * Reads the server's settings from environment variables into an AppConfig. envOr is the one
 * reader of the environment: unset and empty values both fall back to its default. envIntOr,
 * envList and envFlag build on it, and envIntOr reads numbers through scanLeadingInt.
 * LoadAppConfig calls these once per field, and some fields fall back to the value the struct
 * already starts with.
 */
#include "config/settings.h"

#include <algorithm>

#include <cctype>
#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace config {

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  return v;
}

// Example: "  -12abc" skips the blanks, takes the sign, reads 12 and stops at 'a', giving -12.
bool scanLeadingInt(const std::string& text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  size_t digits = i;
  uint64_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    uint64_t next = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // next / 10 != v catches a wrap of the unsigned value. The limit is one higher for a negative
    // number, so "-9223372036854775808" still fits, and 0 - v then gives that minimum.
    if (next / 10 != v || next > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0))
      return false;  // out of range: no integer
    v = next;
    ++i;
  }
  // No digit after the blanks and sign, as in "+" or "abc", means no integer.
  if (i == digits) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t envIntOr(const char* name, int64_t def) {
  std::string v = envOr(name, "");
  if (v.empty()) return def;
  int64_t out = 0;
  return scanLeadingInt(v, out) ? out : def;
}

std::vector<std::string> envList(const char* name) {
  std::vector<std::string> items;
  const std::string v = envOr(name, "");
  size_t start = 0;
  // Using <= also takes the text after the last comma. Example: "a, ,b" gives {"a", "b"}, and an
  // empty value runs once and adds nothing.
  while (start <= v.size()) {
    size_t comma = std::min(v.find(',', start), v.size());
    size_t b = start, e = comma;
    while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
    if (e > b) items.emplace_back(v, b, e - b);
    // Past the end once the last item is taken, which ends the loop.
    start = comma + 1;
  }
  return items;
}

bool envFlag(const char* name) {
  std::string v = envOr(name, "");
  return v == "1" || core::EqualFoldASCII(v, "true");
}

AppConfig LoadAppConfig() {
  AppConfig c;
  c.Host = envOr("HOST", "0.0.0.0");
  int64_t port = envIntOr("PORT", 8000);
  // Beyond the int range: no usable port; listening reports it.
  c.Port = port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max() ? -1
                                                                                            : static_cast<int>(port);
  c.Providers.AnthropicAPIKey = envOr("ANTHROPIC_API_KEY", "");
  c.Providers.OpenAIAPIKey = envOr("OPENAI_API_KEY", "");
  c.TavilyAPIKey = envOr("TAVILY_API_KEY", "");
  c.Providers.OllamaBaseURL = envOr("OLLAMA_BASE_URL", "http://localhost:11434");
  c.Providers.GatewayBaseURL = envOr("GATEWAY_BASE_URL", "http://localhost:4000");
  c.Providers.GatewayAPIKey = envOr("GATEWAY_API_KEY", "");
  c.GatewayTokenURL = envOr("GATEWAY_TOKEN_URL", "");
  c.GatewayClientID = envOr("GATEWAY_CLIENT_ID", "");
  c.GatewayClientSecret = envOr("GATEWAY_CLIENT_SECRET", "");
  c.DefaultModel = envOr("DEFAULT_MODEL", "ollama:llama3.1:8b");
  c.DefaultBackend = envOr("DEFAULT_BACKEND", "state");
  c.VarnGatewayURL = envOr("VARN_GATEWAY_URL", "");
  // Unset falls back to the address ProviderSettings already holds.
  c.Providers.OpenAIBaseURL = envOr("OPENAI_BASE_URL", c.Providers.OpenAIBaseURL);
  c.Providers.AnthropicBaseURL = envOr("ANTHROPIC_BASE_URL", c.Providers.AnthropicBaseURL);
  c.TavilyBaseURL = envOr("TAVILY_BASE_URL", kDefaultTavilyBaseURL);
  int64_t maxBody = envIntOr("MAX_BODY_BYTES", static_cast<int64_t>(32ull << 20));
  // Zero or negative falls back to 32 MiB (33,554,432 bytes).
  c.MaxBodyBytes = maxBody > 0 ? static_cast<uint64_t>(maxBody) : (32ull << 20);
  // A negative value becomes 0, which means no limit.
  c.MaxConcurrentRuns = std::max<int64_t>(0, envIntOr("MAX_CONCURRENT_RUNS", c.MaxConcurrentRuns));
  c.AllowedHosts = envList("ALLOWED_HOSTS");
  c.AllowedOrigins = envList("ALLOWED_ORIGINS");
  c.ShellEnvPass = envList("SHELL_ENV_PASS");
  c.DatabaseURL = envOr("DATABASE_URL", "");
  // A negative value becomes 0, which keeps the defaults.
  c.TraceRetention = std::max<int64_t>(0, envIntOr("TRACE_RETENTION", 0));
  c.Providers.StreamUsage = envFlag("OPENAI_STREAM_USAGE");
  // Kept between 0 and 10, so 25 gives 10 and -3 gives 0.
  c.Providers.MaxRetries = static_cast<int>(std::clamp<int64_t>(envIntOr("MODEL_MAX_RETRIES", 0), 0, 10));
  c.TraceUsage = envFlag("TRACE_USAGE");
  c.MetricsPublic = envFlag("METRICS_PUBLIC");
  c.OTLPEndpoint = envOr("OTEL_EXPORTER_OTLP_ENDPOINT", "");
  c.OTLPTracesEndpoint = envOr("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "");
  c.OTLPHeaders = envOr("OTEL_EXPORTER_OTLP_HEADERS", "");
  c.OTLPServiceName = envOr("OTEL_SERVICE_NAME", "varnd");
  return c;
}

}  // namespace config
