#pragma once
// Concurrent tasks. Go starts fn on a pooled thread: an idle worker when there is one,
// otherwise a new thread, so tasks that wait on each other never exhaust a fixed pool.
// Idle workers end after a while.
//
// Starting a thread can fail (a process or cgroup limit on threads, memory): Go then
// gives false and fn is not run, so the caller can answer "busy" instead of the process
// going down.

#include <cstddef>
#include <functional>

namespace core {

[[nodiscard]] bool Go(std::function<void()> fn);

// At most n threads in the pool (0: no limit); beyond it Go gives false. For operators
// who want a bound below the system's, and for tests of the busy paths.
void SetMaxTaskThreads(size_t n);

}  // namespace core
