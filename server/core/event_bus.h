#pragma once
// Short text notices about background state changes (a container launch beginning or
// ending), fanned out to every open event stream.
//
// A notice is "name:user" (for that user only; split at the first ":", the user part may
// itself contain ":") or a bare "name" (for everyone).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/channel.h"

namespace core {

using NoticeQueue = std::shared_ptr<core::Channel<std::string>>;

// Safe for use from any thread. Publishing never waits for a subscriber.
class EventBus {
 public:
  static constexpr size_t QueueSize = 16;

  // A new queue with room for QueueSize notices, added to the set. Read it with
  // Receive(ctx) from the subscribing task only.
  NoticeQueue Subscribe();
  // Removes the queue from the set; it receives nothing further. The queue is not closed.
  void Unsubscribe(const NoticeQueue& queue);
  // Puts the notice on every queue that has room (a full queue misses it) and hands it
  // to the relay, when there is one.
  void Broadcast(const std::string& notice);
  // Puts a notice on this bus's queues only (one relayed from another server process).
  void Deliver(const std::string& notice);
  // Where broadcast notices also go: the server processes that share this one's state.
  void SetRelay(std::function<void(const std::string&)> relay);

 private:
  std::mutex mu;
  std::set<NoticeQueue> clients;
  std::function<void(const std::string&)> relay_;
};

std::unique_ptr<EventBus> NewEventBus();

// A notice split into its event name and user; the user is absent for a notice meant for
// everyone.
struct Notice {
  std::string Name;
  std::optional<std::string> User;
};
Notice ParseNotice(std::string_view notice);

}  // namespace core
