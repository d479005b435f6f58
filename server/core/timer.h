#pragma once
// One process-wide timer thread that runs short callbacks at given times (context
// deadlines). Callbacks must not block.

#include <cstdint>
#include <functional>

#include "core/context.h"

namespace core {

class TimerQueue {
 public:
  virtual ~TimerQueue() = default;
  virtual uint64_t Add(Clock::time_point when, std::function<void()> fn) = 0;
  // Removes a timer that has not fired yet; harmless for fired or unknown ids.
  virtual void Cancel(uint64_t id) = 0;
};

TimerQueue& Timers();

}  // namespace core
