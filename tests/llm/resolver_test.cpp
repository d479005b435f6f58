/*
 * Checks that Resolve turns a model definition, either a "provider:model" string or a JSON object,
 * together with ProviderSettings, into the right client type with the expected base URL, key and
 * model. It also checks that bad definitions fail with exact messages. Each result is checked by
 * downcasting its Client to the class named in Want and reading that class's accessors.
 */
#include "llm/resolver.h"

#include <gtest/gtest.h>

#include "llm/anthropic.h"
#include "llm/http_proxy.h"
#include "llm/openai.h"

namespace {

using core::JSON;

// No OpenAI or Anthropic base URL is set here, so the public endpoints apply except where a test
// sets them.
llm::ProviderSettings settings() {
  llm::ProviderSettings s;
  s.OllamaBaseURL = "http://ollama:11434";
  s.GatewayBaseURL = "http://gw";
  s.GatewayAPIKey = "gw-key";
  s.OpenAIAPIKey = "oa-key";
  s.AnthropicAPIKey = "an-key";
  return s;
}

struct Want {
  std::string kind;  // "openai", "anthropic", "proxy"
  std::string url;
  std::string key;
  std::string model;
};

struct Case {
  JSON definition;
  Want want;
};

// The proxy branch checks only the callback URL and model name; Want.key is not consulted there.
void check(const JSON& definition, const llm::Resolved& r, const Want& w) {
  SCOPED_TRACE(definition.dump());
  EXPECT_EQ(r.Model, w.model);
  if (w.kind == "openai") {
    auto* c = dynamic_cast<llm::OpenAIClient*>(r.Client.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->BaseURL(), w.url);
    EXPECT_EQ(c->APIKey(), w.key);
    EXPECT_EQ(c->Model(), w.model);
  } else if (w.kind == "anthropic") {
    auto* c = dynamic_cast<llm::AnthropicClient*>(r.Client.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->BaseURL(), w.url);
    EXPECT_EQ(c->APIKey(), w.key);
    EXPECT_EQ(c->Model(), w.model);
  } else {
    auto* c = dynamic_cast<llm::HTTPProxyClient*>(r.Client.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->CallbackURL(), w.url);
    EXPECT_EQ(c->ModelName(), w.model);
  }
}

TEST(Resolve, PicksTheClientForEachModel) {
  // In the string form, only the first colon splits, so "ollama:llama3.1:8b" gives model
  // "llama3.1:8b". A string without a known lowercase prefix, including "OpenAI:gpt-4o", goes to
  // Ollama whole, at its base URL plus "/v1" with key "ollama". "openai:" resolves with an empty
  // model.
  const std::string openai(llm::kDefaultOpenAIBaseURL);
  // In the object form, a trailing slash on base_url or callback_url is dropped. Ollama keeps key
  // "ollama" even when api_key is given. A non-string model or api_key counts as absent, giving
  // model "" and the settings key. Anthropic ignores base_url.
  std::vector<Case> cases = {
      {"ollama:llama3.1:8b", {"openai", "http://ollama:11434/v1", "ollama", "llama3.1:8b"}},
      {"llama3.1:8b", {"openai", "http://ollama:11434/v1", "ollama", "llama3.1:8b"}},
      {"mistral", {"openai", "http://ollama:11434/v1", "ollama", "mistral"}},
      {"OpenAI:gpt-4o", {"openai", "http://ollama:11434/v1", "ollama", "OpenAI:gpt-4o"}},
      {"openai:", {"openai", openai, "oa-key", ""}},
      {"openai:gpt-4o", {"openai", openai, "oa-key", "gpt-4o"}},
      {"gateway:big", {"openai", "http://gw/v1", "gw-key", "big"}},
      {"anthropic:claude", {"anthropic", "https://api.anthropic.com", "an-key", "claude"}},
      {JSON{{"provider", "ollama"}, {"model", "q"}, {"base_url", "http://o/v1/"}, {"api_key", "secret"}},
       {"openai", "http://o/v1", "ollama", "q"}},
      {JSON{{"provider", "ollama"}, {"model", "q"}}, {"openai", "http://ollama:11434/v1", "ollama", "q"}},
      {JSON{{"provider", "openai"}, {"model", "g"}, {"api_key", "mine"}}, {"openai", openai, "mine", "g"}},
      {JSON{{"provider", "openai"}, {"model", "g"}, {"base_url", "http://x/v1"}}, {"openai", "http://x/v1", "oa-key", "g"}},
      {JSON{{"provider", "gateway"}, {"model", "g"}}, {"openai", "http://gw/v1", "gw-key", "g"}},
      {JSON{{"provider", "gateway"}, {"model", 5}, {"api_key", 7}}, {"openai", "http://gw/v1", "gw-key", ""}},
      {JSON{{"provider", "anthropic"}, {"model", "c"}, {"api_key", "k2"}, {"base_url", "http://ignored"}},
       {"anthropic", "https://api.anthropic.com", "k2", "c"}},
      {JSON{{"provider", "proxy"}, {"model", "m"}, {"callback_url", "http://cb/"}}, {"proxy", "http://cb", "", "m"}},
  };
  for (const auto& c : cases) {
    auto r = llm::Resolve(c.definition, settings());
    ASSERT_TRUE(r) << c.definition.dump() << ": " << r.error().Text();
    check(c.definition, *r, c.want);
  }
}

// The base URL settings replace both public endpoints, while keys still come from the settings.
TEST(Resolve, BaseURLSettingsReplaceThePublicEndpoints) {
  auto s = settings();
  s.OpenAIBaseURL = "http://openai.local/v1";
  s.AnthropicBaseURL = "http://anthropic.local";
  auto r = llm::Resolve("openai:g", s);
  ASSERT_TRUE(r);
  check("openai:g", *r, {"openai", "http://openai.local/v1", "oa-key", "g"});
  r = llm::Resolve(JSON{{"provider", "anthropic"}, {"model", "c"}}, s);
  ASSERT_TRUE(r);
  check("anthropic", *r, {"anthropic", "http://anthropic.local", "an-key", "c"});
}

TEST(Resolve, Failures) {
  // A missing provider reports an empty quoted name, and an odd one is quoted with escapes. A
  // non-string callback_url counts as missing. A definition that is neither string nor object
  // reports its JSON type name.
  std::vector<std::pair<JSON, std::string>> cases = {
      {JSON{{"model", "m"}}, R"(unknown provider: "")"},
      {JSON{{"provider", "Azure\n"}}, R"(unknown provider: "Azure\n")"},
      {JSON{{"provider", "proxy"}, {"callback_url", 8080}}, "proxy provider requires callback_url"},
      {JSON{{"provider", "proxy"}}, "proxy provider requires callback_url"},
      {JSON(nullptr), "unsupported model definition type: null"},
      {JSON(3), "unsupported model definition type: number"},
      {JSON::array({"openai:x"}), "unsupported model definition type: array"},
  };
  for (const auto& [definition, error] : cases) {
    auto r = llm::Resolve(definition, settings());
    ASSERT_FALSE(r) << definition.dump();
    EXPECT_EQ(r.error().Text(), error);
  }
}

}  // namespace
