// Settings from the environment.

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/settings.h"

namespace {

// Sets variables for one test and restores the previous environment afterwards.
class Env {
 public:
  // Each saved variable is put back to its old value, or unset if it had none.
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // Only the first value seen for a name is saved. Setting a variable twice in one test still
  // restores what it held before the test.
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// These are all the variables these tests touch. Clearing every one makes the defaults test
// independent of the environment the tests run in.
const char* kAll[] = {"HOST", "PORT", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "TAVILY_API_KEY", "OLLAMA_BASE_URL",
                      "GATEWAY_BASE_URL", "GATEWAY_API_KEY", "GATEWAY_TOKEN_URL", "GATEWAY_CLIENT_ID",
                      "GATEWAY_CLIENT_SECRET", "DEFAULT_MODEL", "DEFAULT_BACKEND", "VARN_GATEWAY_URL",
                      "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "TAVILY_BASE_URL", "MAX_BODY_BYTES", "MAX_CONCURRENT_RUNS",
                      "ALLOWED_HOSTS", "ALLOWED_ORIGINS", "SHELL_ENV_PASS", "DATABASE_URL", "TRACE_RETENTION",
                      "OPENAI_STREAM_USAGE", "TRACE_USAGE", "MODEL_MAX_RETRIES", "METRICS_PUBLIC",
                      "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_SERVICE_NAME"};

TEST(Settings, DefaultsWhenNothingIsSet) {
  Env env;
  for (const char* n : kAll) env.Set(n, nullptr);
  auto c = config::LoadAppConfig();
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, 8000);
  EXPECT_EQ(c.Providers.OllamaBaseURL, "http://localhost:11434");
  EXPECT_EQ(c.Providers.GatewayBaseURL, "http://localhost:4000");
  EXPECT_EQ(c.DefaultModel, "ollama:llama3.1:8b");
  EXPECT_EQ(c.DefaultBackend, "state");
  EXPECT_EQ(c.VarnGatewayURL, "");
  EXPECT_EQ(c.TavilyBaseURL, "https://api.tavily.com");
  EXPECT_EQ(c.Providers.OpenAIBaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(c.Providers.AnthropicBaseURL, "https://api.anthropic.com");
  // 32u << 20 is 33554432 bytes, 32 MiB.
  EXPECT_EQ(c.MaxBodyBytes, 32u << 20);
  EXPECT_EQ(c.MaxConcurrentRuns, 4096);
  EXPECT_TRUE(c.AllowedHosts.empty());
  EXPECT_TRUE(c.AllowedOrigins.empty());
  EXPECT_TRUE(c.ShellEnvPass.empty());
  EXPECT_EQ(c.DatabaseURL, "");
  // A zero trace retention comes from an unset variable.
  EXPECT_EQ(c.TraceRetention, 0);
  EXPECT_EQ(c.ConfigPath, "");
  // What was measured and sent stays as it always was.
  EXPECT_FALSE(c.Providers.StreamUsage);
  EXPECT_EQ(c.Providers.MaxRetries, 0);
  EXPECT_FALSE(c.TraceUsage);
  EXPECT_FALSE(c.MetricsPublic);
  EXPECT_EQ(c.OTLPEndpoint, "");
  EXPECT_EQ(c.OTLPServiceName, "varnd");
}

TEST(Settings, ObservabilitySettingsAreTaken) {
  Env env;
  env.Set("OPENAI_STREAM_USAGE", "1");
  // "TRUE" counts as true, so the check ignores case.
  env.Set("TRACE_USAGE", "TRUE");
  env.Set("MODEL_MAX_RETRIES", "2");
  env.Set("METRICS_PUBLIC", "yes");  // only 1 or true count
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer x");
  env.Set("OTEL_SERVICE_NAME", "agents-eu");
  auto c = config::LoadAppConfig();
  EXPECT_TRUE(c.Providers.StreamUsage);
  EXPECT_TRUE(c.TraceUsage);
  EXPECT_EQ(c.Providers.MaxRetries, 2);
  EXPECT_FALSE(c.MetricsPublic);
  EXPECT_EQ(c.OTLPEndpoint, "http://collector:4318");
  EXPECT_EQ(c.OTLPHeaders, "authorization=Bearer x");
  EXPECT_EQ(c.OTLPServiceName, "agents-eu");
  env.Set("MODEL_MAX_RETRIES", "1000");
  // Values above the cap are cut to 10, and negative ones are raised to 0.
  EXPECT_EQ(config::LoadAppConfig().Providers.MaxRetries, 10) << "retries are capped";
  env.Set("MODEL_MAX_RETRIES", "-3");
  EXPECT_EQ(config::LoadAppConfig().Providers.MaxRetries, 0);
}

TEST(Settings, EmptyValuesCountAsUnset) {
  Env env;
  // Setting every variable to an empty string must give the same results as leaving them unset.
  for (const char* n : kAll) env.Set(n, "");
  auto c = config::LoadAppConfig();
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, 8000);
  EXPECT_EQ(c.DefaultModel, "ollama:llama3.1:8b");
  EXPECT_EQ(c.TavilyBaseURL, "https://api.tavily.com");
}

TEST(Settings, ValuesAreTaken) {
  Env env;
  env.Set("HOST", "127.0.0.1");
  env.Set("VARN_GATEWAY_URL", "http://gw");
  env.Set("OPENAI_BASE_URL", "http://openai.local/v1");
  env.Set("ANTHROPIC_BASE_URL", "http://anthropic.local");
  env.Set("TAVILY_BASE_URL", "http://search.local");
  env.Set("MAX_BODY_BYTES", "1024");
  env.Set("MAX_CONCURRENT_RUNS", "12");
  env.Set("GATEWAY_CLIENT_SECRET", "s3cret");
  // The list is split on commas and each part trimmed. Empty parts are dropped, so " agents.lan ,
  // ,box.local," gives two hosts.
  env.Set("ALLOWED_HOSTS", " agents.lan , ,box.local,");
  env.Set("ALLOWED_ORIGINS", "*");
  // Spaces after a comma are trimmed here too.
  env.Set("SHELL_ENV_PASS", "GOPATH,  JAVA_HOME");
  env.Set("DATABASE_URL", "sqlite:data/varnd.db");
  env.Set("TRACE_RETENTION", "250");
  auto c = config::LoadAppConfig();
  EXPECT_EQ(c.TraceRetention, 250);
  EXPECT_EQ(c.DatabaseURL, "sqlite:data/varnd.db");
  EXPECT_EQ(c.AllowedHosts, (std::vector<std::string>{"agents.lan", "box.local"}));
  EXPECT_EQ(c.AllowedOrigins, (std::vector<std::string>{"*"}));
  EXPECT_EQ(c.ShellEnvPass, (std::vector<std::string>{"GOPATH", "JAVA_HOME"}));
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.VarnGatewayURL, "http://gw");
  EXPECT_EQ(c.Providers.OpenAIBaseURL, "http://openai.local/v1");
  EXPECT_EQ(c.Providers.AnthropicBaseURL, "http://anthropic.local");
  EXPECT_EQ(c.TavilyBaseURL, "http://search.local");
  EXPECT_EQ(c.MaxBodyBytes, 1024u);
  EXPECT_EQ(c.MaxConcurrentRuns, 12);
  EXPECT_EQ(c.GatewayClientSecret, "s3cret");
}

TEST(Settings, PortIsScannedLikeAFormattedInteger) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {{"9000", 9000}, {"9000abc", 9000}, {"  42", 42}, {"+7", 7}, {"-1", -1},
               {"abc", 8000},  {"", 8000},          {"-", 8000}, {"99999999999999999999999", 8000}};
  for (const auto& c : cases) {
    // The Env is inside the loop, so PORT is restored after each case.
    Env env;
    env.Set("PORT", c.value);
    EXPECT_EQ(config::LoadAppConfig().Port, c.port) << c.value;
  }
}

TEST(Settings, UnusableBodyLimitFallsBackToTheDefault) {
  // Zero, a negative or a non-number each give the 32 MiB default.
  for (const char* v : {"0", "-5", "lots"}) {
    Env env;
    env.Set("MAX_BODY_BYTES", v);
    EXPECT_EQ(config::LoadAppConfig().MaxBodyBytes, 32u << 20) << v;
  }
}

}  // namespace
