#pragma once
// What model tokens cost: the prices an agent's operator configures, by model name, and
// the cost of one answer's usage under them.

#include <map>
#include <optional>
#include <string>

#include "llm/client.h"

namespace tracing {

// US dollars per million tokens.
struct Price {
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
};

// Keyed by a model name ("gpt-4o") or by provider and model ("openai:gpt-4o").
using Pricing = std::map<std::string, Price>;

// The price of the model that answered: looked up by its name, then by
// "provider:model"; nothing when neither is priced or the answer names no model.
std::optional<Price> FindPrice(const Pricing& prices, const std::string& provider, const std::string& model);

// Input and output tokens at the price (cache counts are not priced apart).
double CostUSD(const Price& price, const llm::TokenUsage& usage);

}  // namespace tracing
