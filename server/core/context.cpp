#include "core/context.h"

#include <atomic>
#include <map>
#include <thread>

#include "core/timer.h"

namespace core {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace detail {

// One node per derived context. Value nodes only carry a value and defer cancellation to
// the nearest cancellable ancestor (`canceler`); cancellable nodes own the state below.
struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  ContextNode* canceler = nullptr;  // self for cancellable nodes; nullptr under Background only

  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::optional<Clock::time_point> deadline;
  std::atomic<bool> done{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  uint64_t runningID = 0;  // callback being run by cancel(), 0 when none
  std::thread::id runningThread;

  DoneCallback parentRegistration;  // guarded by mu
  uint64_t timerID = 0;             // guarded by mu

  ~ContextNode() {
    if (timerID) Timers().Cancel(timerID);
  }

  void cancel(const Error& reason) {
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = reason;
      done.store(true, std::memory_order_release);
      runningThread = std::this_thread::get_id();
    }
    cv.notify_all();
    // Each callback stays registered until its turn, so a registration reset meanwhile
    // removes it for good; taken out and marked running in one step, so a reset from then
    // on waits for it. No callbacks are added once done is set.
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        runningID = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      fn = nullptr;  // what it holds goes before a waiting reset returns, too
      {
        std::lock_guard lock(mu);
        runningID = 0;
      }
      cv.notify_all();
    }
    releaseLinks();
  }

  // Drops the registration with the parent and the deadline timer. They are set by the
  // creating thread while another may already cancel the node, hence under mu.
  void releaseLinks() {
    DoneCallback registration;
    uint64_t timer;
    {
      std::lock_guard lock(mu);
      registration = std::move(parentRegistration);
      timer = timerID;
      timerID = 0;
    }
    if (timer) Timers().Cancel(timer);
  }

  // Past-deadline check without waiting for the timer thread.
  bool checkDeadline() {
    if (deadline && Clock::now() >= *deadline) {
      cancel(DeadlineExceeded());
      return true;
    }
    return false;
  }
};

}  // namespace detail

using detail::ContextNode;

DoneCallback::DoneCallback(DoneCallback&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) { o.id_ = 0; }

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneCallback::~DoneCallback() { reset(); }

void DoneCallback::reset() {
  if (!node_ || id_ == 0) {
    node_.reset();
    return;
  }
  decltype(node_->callbacks)::node_type removed;  // destroyed after the lock is let go
  {
    std::unique_lock lock(node_->mu);
    // Not yet run: it never will be. Running on another thread right now: wait until it
    // returns, so that whatever it touches may be destroyed after this.
    removed = node_->callbacks.extract(id_);
    node_->cv.wait(lock, [&] {
      return node_->runningID != id_ || node_->runningThread == std::this_thread::get_id();
    });
  }
  node_.reset();
  id_ = 0;
}

namespace {
const std::shared_ptr<ContextNode>& rootNode() {
  static const std::shared_ptr<ContextNode> root = std::make_shared<ContextNode>();
  return root;
}
}  // namespace

Context Context::Background() { return Context(rootNode()); }

Context::Context() : node_(rootNode()) {}

bool Context::Done() const {
  ContextNode* c = node_->canceler;
  if (!c) return false;
  if (c->done.load(std::memory_order_acquire)) return true;
  return c->checkDeadline();
}

std::optional<Error> Context::Err() const {
  ContextNode* c = node_->canceler;
  if (!c) return std::nullopt;
  if (!c->done.load(std::memory_order_acquire) && !c->checkDeadline()) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  ContextNode* c = node_->canceler;
  return c ? c->deadline : std::nullopt;
}

bool Context::Wait(Clock::duration timeout) const {
  ContextNode* c = node_->canceler;
  if (!c) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_for(lock, timeout, [&] { return c->done.load(); });
}

void Context::Wait() const {
  ContextNode* c = node_->canceler;
  if (!c) {
    // Background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done.load(); });
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  ContextNode* c = node_->canceler;
  if (!c) return DoneCallback();
  uint64_t id;
  {
    std::lock_guard lock(c->mu);
    if (!c->done.load(std::memory_order_relaxed)) {
      id = c->nextID++;
      c->callbacks.emplace(id, std::move(fn));
      // Keep the node that owns the callback alive as long as the registration.
      std::shared_ptr<ContextNode> owner = node_;
      while (owner.get() != c) owner = owner->parent;
      return DoneCallback(std::move(owner), id);
    }
  }
  fn();
  return DoneCallback();
}

const void* Context::lookup(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

Context Context::withValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->canceler = node_->canceler;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

namespace {

std::shared_ptr<ContextNode> newCancelNode(const Context& parent, const std::shared_ptr<ContextNode>& parentNode,
                                           std::optional<Clock::time_point> deadline) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parentNode;
  n->canceler = n.get();
  auto inherited = parent.Deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  n->deadline = deadline;
  std::weak_ptr<ContextNode> weak = n;
  // Registered before the deadline timer, so a parent that has already ended cancels
  // the child with the parent's own reason.
  ContextNode* parentCanceler = parentNode->canceler;
  DoneCallback registration = parent.OnDone([weak, parentCanceler] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Error> reason;
    {
      std::lock_guard lock(parentCanceler->mu);
      reason = parentCanceler->err;
    }
    self->cancel(reason.value_or(Canceled()));
  });
  uint64_t timer = 0;
  if (deadline && !n->done.load()) {
    timer = Timers().Add(*deadline, [weak] {
      if (auto self = weak.lock()) self->cancel(DeadlineExceeded());
    });
  }
  {
    std::lock_guard lock(n->mu);
    if (!n->done.load(std::memory_order_relaxed)) {
      n->parentRegistration = std::move(registration);
      n->timerID = timer;
      timer = 0;
    }
  }
  // Already cancelled meanwhile: nothing to keep.
  if (timer) Timers().Cancel(timer);
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = newCancelNode(parent, parent.node_, std::nullopt);
  std::weak_ptr<ContextNode> weak = n;
  return {Context(n), [weak] {
            if (auto self = weak.lock()) self->cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto n = newCancelNode(parent, parent.node_, deadline);
  std::weak_ptr<ContextNode> weak = n;
  return {Context(n), [weak] {
            if (auto self = weak.lock()) self->cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto n = newCancelNode(parent, parent.node_, std::nullopt);
  std::weak_ptr<ContextNode> weak = n;
  return {Context(n), [weak](Error reason) {
            if (auto self = weak.lock()) self->cancel(reason);
          }};
}

}  // namespace core
