#pragma once
// The tools every agent gets without a workspace: a web search (when a search key is
// set), a calculator for one arithmetic operation, and the current date and time. All
// of them report every problem as an output text beginning "Error" and never fail.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "core/context.h"

namespace tools {

// The search service's public API host; the TAVILY_BASE_URL setting replaces it.
inline constexpr std::string_view defaultTavilyBaseURL = "https://api.tavily.com";

// internet_search (only when tavilyAPIKey is not empty), calculate, current_datetime.
// The search posts to tavilyBaseURL + "/search" (an empty base URL means the public host).
std::vector<agent::ToolPtr> newBuiltinTools(const std::string& tavilyAPIKey,
                                            const std::string& tavilyBaseURL = std::string(defaultTavilyBaseURL));

// Limits of one search: the whole exchange, and the answer, which is read into memory
// whole (a longer one is an error).
inline constexpr std::chrono::seconds kSearchTimeout{30};
inline constexpr size_t kMaxSearchAnswer = 16 << 20;

// One search through the process's shared HTTP client, bound to ctx and to timeout; the
// formatted answer and sources, or an "Error..." text.
std::string tavilySearch(const core::Context& ctx, const std::string& apiKey, const std::string& query,
                         const std::string& baseURL,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(kSearchTimeout));

// Evaluates one operation between two numbers (+ - * / ^ %), a square root "sqrt(x)" or
// a single number; the result in "%g" form, or an "Error: ..." text.
std::string calculate(std::string_view expression);

// "UTC: <RFC 3339>\nLocal: <RFC 3339>" for the instant now, in whole seconds.
std::string currentDatetime(std::chrono::system_clock::time_point now);

}  // namespace tools
