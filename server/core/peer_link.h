#pragma once
// Short messages between server processes that share one database: "a change was
// appended to the log", "this event-bus notice was broadcast". A process never receives
// its own messages. Alone on its state (memory, an SQLite file) a server has no link.

#include <functional>
#include <string>

namespace core {

class PeerLink {
 public:
  // What the messages are about.
  // Runs: "cancel <run id>" (the process running it stops it).
  enum class Topic { Changes, Notices, Runs };
  using Handler = std::function<void(Topic topic, const std::string& payload)>;

  virtual ~PeerLink() = default;
  // Sends to every other process; best effort (a message that cannot be sent is logged
  // and dropped, the others catch up through the change log at the next message).
  virtual void Publish(Topic topic, const std::string& payload) = 0;
  // Calls handler, from a thread of the link's own, for each message another process
  // published. Set once, before the first message can arrive.
  virtual void OnMessage(Handler handler) = 0;
};

}  // namespace core
