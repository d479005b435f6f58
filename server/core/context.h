#pragma once
// Context carries cancellation (with its reason), a deadline and values down a call tree.
// A Context is a cheap handle; copies refer to the same node. Derived contexts are
// cancelled with their parent. Everything that may block takes one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;

// The reasons a context ends. Compare with Error::Is.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// A private key for context values: each key object is its own identity, so values of
// different packages never collide. Declare one as a static/inline constant per value kind.
template <class T>
struct ContextKey {
  constexpr ContextKey() {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextNode;
}

// A registration of a callback that runs once when a context ends. Destroying the
// registration removes the callback (it will not run afterwards, and if it is running
// the destructor waits for it to finish).
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<detail::ContextNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  void reset();
  std::shared_ptr<detail::ContextNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();
  // Same as Background(), so a Context member can be filled in later.
  Context();

  // True once the context is cancelled or its deadline has passed (never blocks).
  bool Done() const;
  // Why the context ended, or nothing while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool Wait(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  // fn must be quick and must not block; it runs on the cancelling thread.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    auto holder = std::make_shared<T>(std::move(value));
    return withValue(&key, std::shared_ptr<const void>(holder, holder.get()));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  explicit Context(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  const void* lookup(const void* key) const;
  Context withValue(const void* key, std::shared_ptr<const void> value) const;
  std::shared_ptr<detail::ContextNode> node_;
};

// A child that ends when cancel is called or the parent ends. Call cancel when done with
// the child to release it from its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends, with DeadlineExceeded(), at the deadline (or earlier parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// Like WithCancel, but the caller names the reason that Err() will report.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);

}  // namespace core
