/*
 * Go hands each task to one process-wide WorkerPool: a waiting worker takes it from the queue,
 * otherwise a new detached thread runs it, and mu_ guards the counts and the queue. A worker keeps
 * taking queued tasks and ends after 30 seconds with none.
 */
#include "core/task.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace core {
namespace {

class WorkerPool {
 public:
  bool Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    // Queue only if an idle worker is left unclaimed: 2 idle and 1 pending queues the task, while
    // 1 idle and 1 pending starts a thread.
    if (idle_ > pending_.size()) {
      pending_.push_back(std::move(fn));
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    if (max_ != 0 && threads_ >= max_) return false;
    // Counted before the thread starts, so concurrent calls respect max_.
    ++threads_;
    lock.unlock();
    try {
      std::thread([this, first = std::move(fn)]() mutable { work(std::move(first)); }).detach();
      return true;
    } catch (const std::exception&) {  // std::system_error (EAGAIN), std::bad_alloc
      lock.lock();
      --threads_;
      return false;
    }
  }

  void SetMax(size_t n) {
    std::lock_guard lock(mu_);
    max_ = n;
  }

 private:
  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      // Releases the finished task's captures before idling.
      fn = nullptr;
      std::unique_lock lock(mu_);
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleTimeout, [&] { return !pending_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  static constexpr std::chrono::seconds kIdleTimeout{30};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  size_t max_ = 0;
};

WorkerPool& pool() {
  static WorkerPool* p = new WorkerPool();  // workers may outlive static destruction
  return *p;
}

}  // namespace

bool Go(std::function<void()> fn) { return pool().Submit(std::move(fn)); }

void SetMaxTaskThreads(size_t n) { pool().SetMax(n); }

}  // namespace core
