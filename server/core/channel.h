#pragma once
// A bounded multi-producer, multi-consumer queue. Send blocks while the queue is full
// and gives up when its context ends; Receive blocks until a value arrives or the
// channel is closed and drained.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace core {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts a value on the queue, waiting for room. Fails with the context's error when it
  // ends first, or with "send on closed channel".
  Result<> Send(const Context& ctx, T value) {
    DoneCallback wake;  // declared first: released after the lock, never while holding it
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_ && !closed_) {
      if (auto err = waitForRoom(ctx, lock, wake)) return Fail(*err);
    }
    if (closed_) return Fail("send on closed channel");
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return {};
  }

  // Puts a value on the queue only if there is room now.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return true;
  }

  // The next value, or nothing once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return popLocked(lock);
  }

  // Like Receive, but also gives up (with nothing) when ctx ends.
  std::optional<T> Receive(const Context& ctx) {
    DoneCallback wake;
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      if (ctx.Done()) return std::nullopt;
      lock.unlock();
      wake = ctx.OnDone([this] { wakeAll(); });
      lock.lock();
      notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    }
    return popLocked(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return popLocked(lock);
  }

  // No more sends; receivers drain what is queued, then get nothing. Idempotent.
  void Close() {
    // Notified under the lock: a receiver that sees the close may destroy the channel
    // as soon as it returns, so nothing here may touch it after the unlock.
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  std::optional<Error> waitForRoom(const Context& ctx, std::unique_lock<std::mutex>& lock, DoneCallback& wake) {
    if (auto err = ctx.Err()) return err;
    lock.unlock();
    wake = ctx.OnDone([this] { wakeAll(); });
    lock.lock();
    notFull_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || ctx.Done(); });
    if (items_.size() >= capacity_ && !closed_) return ctx.Err().value_or(Canceled());
    return std::nullopt;
  }

  void wakeAll() {
    // Taking the lock orders the wake-up after a waiter's predicate check.
    { std::lock_guard lock(mu_); }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace core
