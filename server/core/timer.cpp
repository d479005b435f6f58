/*
 * A single detached thread runs the timers in order of time, with ties broken by id. byTime_ holds
 * the callbacks in that order, and times_ maps each id back to its key so Cancel can erase from
 * both. Add wakes the thread, which sleeps until the earliest time and runs each due callback with
 * the lock released.
 */
#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {
namespace {

class ThreadTimerQueue final : public TimerQueue {
 public:
  ThreadTimerQueue() : thread_([this] { loop(); }) { thread_.detach(); }

  uint64_t Add(Clock::time_point when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = nextID_++;
    byTime_.emplace(std::make_pair(when, id), std::move(fn));
    times_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  void Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = times_.find(id);
    if (it == times_.end()) return;
    byTime_.erase(std::make_pair(it->second, id));
    times_.erase(it);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // Copied: Cancel may erase the entry while this thread waits.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        // Add or Cancel may wake it early; the loop then rechecks which timer is first.
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      // Removed before running, so a Cancel during or after the call finds nothing.
      times_.erase(first->first.second);
      byTime_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> byTime_;
  std::map<uint64_t, Clock::time_point> times_;
  uint64_t nextID_ = 1;
  std::thread thread_;
};

}  // namespace

TimerQueue& Timers() {
  // Never destroyed: the thread runs until the process ends.
  static ThreadTimerQueue* queue = new ThreadTimerQueue();
  return *queue;
}

}  // namespace core
