#pragma once
// How long a failed model call waits before it is tried again, and the waiting itself,
// which the run's cancellation ends at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace llm {

// No wait is longer, whatever a provider asks for.
inline constexpr std::chrono::seconds kMaxRetryWait{30};

// A Retry-After value: delay-seconds, or an HTTP date (its distance from now; a date
// gone by is no wait). Nothing when the value is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The wait after the failed try number attempt (1-based): the provider's readable
// Retry-After when it gave one, else base doubled for every earlier try with ±20 %
// jitter; never over kMaxRetryWait.
std::chrono::milliseconds RetryDelay(int attempt, const std::optional<std::string>& retryAfter,
                                     std::chrono::milliseconds base,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Waits for d unless ctx ends first, which fails with ctx's error.
core::Result<> WaitUnlessEnded(const core::Context& ctx, std::chrono::milliseconds d);

}  // namespace llm
