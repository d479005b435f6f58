#pragma once
// Watches the sockets of requests whose handlers are running and calls back when the
// peer hangs up, so a request's Context ends within moments of the client going away
// even while its handler is blocked in a long run and writes nothing. One thread and
// one epoll set serve every connection; data the client sends meanwhile (a pipelined
// request) does not count as hanging up.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace http {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls onHangup once (on the watcher's thread; it must not block) when fd's peer
  // closes or resets the connection. Returns an id for Unwatch, 0 when fd cannot be
  // watched.
  uint64_t Watch(int fd, std::function<void()> onHangup);
  // Stops watching; onHangup is not running and will not run after this returns.
  void Unwatch(uint64_t id);

 private:
  void loop();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::condition_variable idle_;
  struct Entry {
    int fd;
    std::function<void()> fn;
  };
  std::map<uint64_t, Entry> entries_;
  uint64_t nextID_ = 1;
  uint64_t running_ = 0;  // id whose callback runs now
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace http
