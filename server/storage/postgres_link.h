#pragma once
// The link between server processes sharing one PostgreSQL database, over its
// LISTEN/NOTIFY: one connection of its own (not from the pool, since it stays listening)
// and a thread that waits on its socket and hands each notification to the handler.
// When the connection drops the thread connects again, listens again, and tells the
// handler a Changes message, since changes may have been appended meanwhile. Messages
// carry the sending process's token so that a process skips its own.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/peer_link.h"
#include "storage/postgres_pool.h"

namespace storage {

inline constexpr const char* kPeerChangesChannel = "varnd_changes";
inline constexpr const char* kPeerNoticesChannel = "varnd_notices";
inline constexpr const char* kPeerRunsChannel = "varnd_runs";

// The text sent for a payload: the sender's token, a space, the payload.
std::string PeerMessage(const std::string& token, const std::string& payload);

class PostgresPeerLink : public core::PeerLink {
 public:
  // Connects and listens before returning, so what others publish from then on arrives.
  // token: this process's mark (the change log's too); pool: for publishing.
  static core::Result<std::shared_ptr<PostgresPeerLink>> Open(std::shared_ptr<PostgresPool> pool, std::string token);
  ~PostgresPeerLink() override;

  void Publish(Topic topic, const std::string& payload) override;
  void OnMessage(Handler handler) override;

 private:
  PostgresPeerLink(std::shared_ptr<PostgresPool> pool, std::string token, PGconnPtr conn, int stopFd);
  static core::Result<PGconnPtr> listen(const std::string& url);
  void run();
  bool waitReadable();  // false when stopping
  void deliver(const std::string& channel, const std::string& message);

  std::shared_ptr<PostgresPool> pool_;
  const std::string token_;
  PGconnPtr conn_;  // used by the thread only, once started
  const int stopFd_;  // an eventfd: written to stop the thread
  std::mutex handlerMu;
  Handler handler_;  // guarded by handlerMu
  std::thread thread_;
};

}  // namespace storage
