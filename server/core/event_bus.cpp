/*
 * Keeps a set of subscriber queues behind one mutex; Broadcast fills every queue and then passes
 * the notice to the relay, while Deliver only fills this bus's queues.
 */
#include "core/event_bus.h"

namespace core {

NoticeQueue EventBus::Subscribe() {
  auto queue = std::make_shared<core::Channel<std::string>>(QueueSize);
  std::lock_guard lock(mu);
  clients.insert(queue);
  return queue;
}

void EventBus::Unsubscribe(const NoticeQueue& queue) {
  std::lock_guard lock(mu);
  clients.erase(queue);
}

void EventBus::Broadcast(const std::string& notice) {
  std::function<void(const std::string&)> relay;
  {
    std::lock_guard lock(mu);
    // Copied under the lock so the relay runs without holding mu; Deliver takes mu itself, so
    // holding it here would deadlock.
    relay = relay_;
  }
  Deliver(notice);
  if (relay) relay(notice);
}

void EventBus::Deliver(const std::string& notice) {
  std::lock_guard lock(mu);
  // TrySend never waits: a subscriber that has fallen behind misses this notice.
  for (const auto& queue : clients) queue->TrySend(notice);
}

void EventBus::SetRelay(std::function<void(const std::string&)> relay) {
  std::lock_guard lock(mu);
  relay_ = std::move(relay);
}

std::unique_ptr<EventBus> NewEventBus() { return std::make_unique<EventBus>(); }

Notice ParseNotice(std::string_view notice) {
  size_t colon = notice.find(':');
  if (colon == std::string_view::npos) return Notice{std::string(notice), std::nullopt};
  // Splits at the first colon: "launch:a:b" gives Name "launch" and User "a:b"; "launch:" gives an
  // empty but present User.
  return Notice{std::string(notice.substr(0, colon)), std::string(notice.substr(colon + 1))};
}

}  // namespace core
