#pragma once
// Concurrent tasks. Go starts fn on a pooled thread: an idle worker when there is one,
// otherwise a new thread, so tasks that wait on each other never exhaust a fixed pool.
// Idle workers end after a while.

#include <functional>

namespace core {

void Go(std::function<void()> fn);

}  // namespace core
