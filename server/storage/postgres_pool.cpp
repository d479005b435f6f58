#include "storage/postgres_pool.h"

#include <poll.h>

namespace storage {
namespace {

// False when the server has ended the idle connection. A pooled connection listens to
// nothing, so the server has nothing to say to it between queries: a readable socket
// means its farewell ("terminating connection ...") and the end of the stream, or at
// best a notice not worth keeping the connection for.
bool stillOpen(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

core::Result<PostgresPool::Lease> PostgresPool::Acquire(const core::Context& ctx) {
  PGconnPtr conn;
  {
    // Registered before the lock is taken (an ended context runs it at once, here), and
    // released after it is let go.
    core::DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard l(mu);
      returned.notify_all();
    });
    std::unique_lock lock(mu);
    returned.wait(lock, [&] { return !idle.empty() || lent < size_ || ctx.Done(); });
    if (idle.empty() && lent >= size_) return core::Fail(*ctx.Err());
    if (!idle.empty()) {
      conn = std::move(idle.back());
      idle.pop_back();
    }
    ++lent;
  }
  // From here the slot is ours: connecting happens outside the lock.
  if (conn && !stillOpen(conn.get())) conn.reset();
  if (!conn) {
    auto made = PGConnect(url_);
    if (!made) {
      giveBack(nullptr);
      return core::Fail(made.error());
    }
    conn = std::move(*made);
  }
  return Lease(this, std::move(conn));
}

void PostgresPool::giveBack(PGconnPtr conn) {
  {
    std::lock_guard lock(mu);
    --lent;
    // A connection left in a transaction or broken is not lent again.
    if (conn && PQstatus(conn.get()) == CONNECTION_OK && PQtransactionStatus(conn.get()) == PQTRANS_IDLE)
      idle.push_back(std::move(conn));
  }
  returned.notify_one();
}

}  // namespace storage
