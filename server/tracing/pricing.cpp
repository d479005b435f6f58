/*
 * Looks up a model's configured price by bare model name first and then by "provider:model", and
 * prices an answer's input and output tokens with it.
 */
#include "tracing/pricing.h"

namespace tracing {

std::optional<Price> FindPrice(const Pricing& prices, const std::string& provider, const std::string& model) {
  if (model.empty()) return std::nullopt;
  if (auto it = prices.find(model); it != prices.end()) return it->second;
  if (provider.empty()) return std::nullopt;
  if (auto it = prices.find(provider + ":" + model); it != prices.end()) return it->second;
  return std::nullopt;
}

double CostUSD(const Price& price, const llm::TokenUsage& usage) {
  // Prices are per million tokens. For example, 2,000 input tokens at 5.0 plus 500 output tokens
  // at 15.0 gives 17,500 / 1,000,000 = 0.0175.
  return (static_cast<double>(usage.Input) * price.InputPerMTok +
          static_cast<double>(usage.Output) * price.OutputPerMTok) /
         1000000.0;
}

}  // namespace tracing
