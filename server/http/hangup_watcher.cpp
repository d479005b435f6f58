/*
 * The constructor registers an eventfd under id 0 and starts the loop thread, and Watch adds
 * sockets under ids from 1. On an event the loop removes the socket and its entry under the mutex,
 * then runs the callback outside the lock, with running_ marking it for Unwatch to wait on.
 */
#include "http/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace http {

HangupWatcher::HangupWatcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { loop(); });
}

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lock(mu_);
    // Set before the wake-up write, so the loop, woken on id 0, sees it and returns before join.
    stopping_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(epfd_);
}

uint64_t HangupWatcher::Watch(int fd, std::function<void()> onHangup) {
  std::lock_guard lock(mu_);
  uint64_t id = nextID_++;
  epoll_event ev{};
  // Only the peer's hang-up: EPOLLIN is left out so pending request bytes do not wake us.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_[id] = Entry{fd, std::move(onHangup)};
  return id;
}

void HangupWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }
  // If the loop has already taken the entry, Unwatch finds nothing to remove and waits here until
  // that callback returns.
  idle_.wait(lock, [&] { return running_ != id; });
}

void HangupWatcher::loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (id == 0) {
          if (stopping_) return;
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // unwatched meanwhile; the fd may be reused
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        fn = std::move(it->second.fn);
        entries_.erase(it);
        running_ = id;
      }
      fn();
      {
        std::lock_guard lock(mu_);
        running_ = 0;
      }
      idle_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
}

}  // namespace http
