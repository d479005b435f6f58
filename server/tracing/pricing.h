#pragma once
// What model tokens cost: the prices an agent's operator configures, by model name, and
// the cost of one answer's usage under them.

#include <map>
#include <optional>
#include <string>

#include "agent/config.h"
#include "llm/client.h"

namespace tracing {

// US dollars per million tokens, as an agent definition's "pricing" gives them.
using Price = agent::ModelPrice;

// Keyed by a model name ("gpt-4o") or by provider and model ("openai:gpt-4o").
using Pricing = agent::Pricing;

// The price of the model that answered: looked up by its name, then by
// "provider:model"; nothing when neither is priced or the answer names no model.
std::optional<Price> FindPrice(const Pricing& prices, const std::string& provider, const std::string& model);

// Input and output tokens at the price (cache counts are not priced apart).
double CostUSD(const Price& price, const llm::TokenUsage& usage);

}  // namespace tracing
