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
  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (idle_ > pending_.size()) {
      pending_.push_back(std::move(fn));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, first = std::move(fn)]() mutable { work(std::move(first)); }).detach();
  }

 private:
  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(mu_);
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleTimeout, [&] { return !pending_.empty(); });
      --idle_;
      if (!got) return;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  static constexpr std::chrono::seconds kIdleTimeout{30};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  size_t idle_ = 0;
};

WorkerPool& pool() {
  static WorkerPool* p = new WorkerPool();  // workers may outlive static destruction
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { pool().Submit(std::move(fn)); }

}  // namespace core
