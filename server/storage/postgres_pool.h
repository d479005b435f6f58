#pragma once
// A bounded pool of PostgreSQL connections shared by the stores of one process. A caller
// borrows one connection for one short piece of work (a statement, a transaction) and
// gives it back; when all are lent, Acquire waits for one, as long as its context lasts.
// Connections are made when first needed. One the server dropped (it restarted, an
// administrator ended the session) is noticed when it is next lent and made afresh, so
// the process recovers by itself once the database is back.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/postgres.h"

namespace storage {

inline constexpr size_t kPostgresPoolSize = 8;

class PostgresPool {
 public:
  // A borrowed connection, given back when destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease(const Lease&) = delete;
    ~Lease() {
      if (pool_) pool_->giveBack(std::move(conn_));
    }
    PGconn* get() const { return conn_.get(); }
    core::Result<PGResult> Query(std::string_view sql, std::initializer_list<PGParam> params = {}) {
      return PGQuery(conn_.get(), sql, params);
    }
    core::Result<> Exec(const std::string& sql) { return PGExec(conn_.get(), sql); }

   private:
    friend class PostgresPool;
    Lease(PostgresPool* pool, PGconnPtr conn) : pool_(pool), conn_(std::move(conn)) {}
    PostgresPool* pool_;
    PGconnPtr conn_;
  };

  PostgresPool(std::string url, size_t size) : url_(std::move(url)), size_(size == 0 ? 1 : size) {}
  PostgresPool(const PostgresPool&) = delete;

  // A live connection: an idle one, a new one while fewer than size exist, or the next
  // one given back. Fails when ctx ends first or a connection cannot be made.
  core::Result<Lease> Acquire(const core::Context& ctx);

  // Runs f(lease) between BEGIN and COMMIT on one borrowed connection; rolls back when f
  // fails. f returns core::Result<T>.
  template <class F>
  auto Transaction(const core::Context& ctx, F&& f) -> decltype(f(std::declval<Lease&>())) {
    auto conn = Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    if (auto r = conn->Query("BEGIN"); !r) return core::Fail(r.error());
    auto out = f(*conn);
    if (!out) {
      (void)conn->Query("ROLLBACK");
      return out;
    }
    if (auto r = conn->Query("COMMIT"); !r) {
      (void)conn->Query("ROLLBACK");
      return core::Fail(r.error());
    }
    return out;
  }

  const std::string& URL() const { return url_; }

 private:
  void giveBack(PGconnPtr conn);

  const std::string url_;
  const size_t size_;
  std::mutex mu;
  std::condition_variable returned;
  std::vector<PGconnPtr> idle;  // guarded by mu
  size_t lent = 0;              // guarded by mu
};

}  // namespace storage
