/*
 * Stores conversation threads in PostgreSQL, and makes runs on one thread take turns across
 * processes. Acquire takes the base store's in-process turn, then a lease row through Leases, and
 * wraps both in a LeasedTurn that gives them back when it is destroyed. Leases owns one holder id
 * and a renewer thread. While it counts any lease as held, that thread extends every row carrying
 * the id. LoadOrCreate and Save share an LRU cache guarded by cacheMu, and each entry keeps the
 * row version it matches.
 */
#include "storage/postgres_threads.h"

#include <algorithm>

#include "core/json.h"
#include "core/log.h"
#include "tracing/trace.h"

namespace storage {

using agent::AgentStatePtr;
using agent::ThreadKey;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats a duration as decimal seconds for the float8 parameters: 15000 ms gives "15.000000", so
// make_interval adds fifteen seconds.
std::string seconds(std::chrono::milliseconds d) { return std::to_string(static_cast<double>(d.count()) / 1000.0); }

}  // namespace

// One instance per store, shared with each LeasedTurn. holder_ names all of its rows. held counts
// leases taken and not yet released, only so the renewer can skip its query when nothing is held.
class PostgresThreadStore::Leases {
 public:
  Leases(std::shared_ptr<PostgresPool> pool, std::chrono::milliseconds lease)
      : pool_(std::move(pool)), holder_(tracing::generateID()), lease_(lease), renewer_([this] { renew(); }) {}
  // stopping is set under mu before the notify, so the renewer either sees it in its predicate or
  // is woken from its wait. join then waits out any renewal in flight. Rows still held are not
  // deleted here.
  ~Leases() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    renewer_.join();
  }

  // Takes the thread's lease, waiting while another holder's is current.
  core::Result<> Take(const core::Context& ctx, const ThreadKey& key) {
    // With no error and the lease held elsewhere, the pauses run 10, 20, 40, 80 and 160 ms, then
    // 250 ms every time after.
    auto pause = std::chrono::milliseconds(10);
    while (true) {
      auto taken = tryTake(ctx, key);
      if (!taken) return core::Fail(taken.error());
      if (*taken) return {};
      // Held elsewhere: the holder is in another process, so there is nothing to wait on
      // but time. The pause grows to a quarter second, cut short when ctx ends.
      if (ctx.Wait(pause)) return core::Fail(*ctx.Err());
      pause = std::min(pause * 2, std::chrono::milliseconds(250));
    }
  }

  // Gives the lease back. Failing that, it expires by itself.
  void Release(const ThreadKey& key) {
    {
      std::lock_guard lock(mu);
      // The count drops before the delete, so once it reaches zero the renewer stops extending
      // this holder's rows even if the delete fails.
      --held;
    }
    // Release runs from a destructor with no caller context, so it makes its own five-second
    // limit. cancel follows Acquire, so the limit bounds only getting a connection.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    auto conn = pool_->Acquire(ctx);
    cancel();
    core::Result<PGResult> done = conn ? conn->Query("DELETE FROM thread_leases WHERE user_name = $1 AND thread_id = $2 AND holder = $3",
                                                     {key.User, key.ID, holder_})
                                       : core::Result<PGResult>(core::Fail(conn.error()));
    if (!done) core::Warnf("releasing thread {}: {} (it is free again when its lease expires)", key.ID, done.error().Text());
  }

 private:
  // RETURNING yields a row only when the insert or the guarded update happened. When the WHERE
  // rejects the update, no row comes back, which is the held-elsewhere case. Expiry uses the
  // database's now(), so the processes' clocks need not agree. Each success adds one to held, a
  // re-take by this holder included.
  core::Result<bool> tryTake(const core::Context& ctx, const ThreadKey& key) {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    // Free, expired, or already ours (a release that did not reach the database).
    auto r = conn->Query(
        "INSERT INTO thread_leases (user_name, thread_id, holder, expires_at) "
        "VALUES ($1, $2, $3, now() + make_interval(secs => $4::float8)) "
        "ON CONFLICT (user_name, thread_id) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at "
        "WHERE thread_leases.expires_at < now() OR thread_leases.holder = excluded.holder "
        "RETURNING holder",
        {key.User, key.ID, holder_, seconds(lease_)});
    if (!r) return core::Fail(core::Errorf("holding thread {}: {}", key.ID, r.error()));
    if (r->Rows() == 0) return false;
    std::lock_guard lock(mu);
    ++held;
    return true;
  }

  // Every third of the lease, while any is held, pushes their expiry forward at once.
  void renew() {
    // mu stays locked while waiting, so stopping and held are read under it. With the default 15 s
    // lease the wait is 5 s.
    std::unique_lock lock(mu);
    while (true) {
      wake.wait_for(lock, lease_ / 3, [&] { return stopping; });
      if (stopping) return;
      if (held == 0) continue;
      // The lock is dropped for the database round trip, so Take and Release do not wait behind
      // it.
      lock.unlock();
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), lease_ / 3);
      auto conn = pool_->Acquire(ctx);
      auto done = conn ? conn->Query("UPDATE thread_leases SET expires_at = now() + make_interval(secs => $2::float8) "
                                     "WHERE holder = $1",
                                     {holder_, seconds(lease_)})
                       : core::Result<PGResult>(core::Fail(conn.error()));
      // A failed renewal is only logged and the next period tries again. With a 15 s lease renewed
      // every 5 s, one failure still leaves the rows unexpired.
      if (!done) core::Warnf("renewing the threads this process runs: {}", done.error().Text());
      cancel();
      lock.lock();
    }
  }

  std::shared_ptr<PostgresPool> pool_;
  const std::string holder_;
  const std::chrono::milliseconds lease_;
  std::mutex mu;
  std::condition_variable wake;
  int held = 0;           // guarded by mu
  bool stopping = false;  // guarded by mu
  std::thread renewer_;   // last: starts once the rest is ready
};

namespace {

// A run's hold on a thread: the lease, given back first, then the in-process turn.
struct LeasedTurn : agent::ThreadStore::RunLock::Held {
  LeasedTurn(agent::ThreadStore::RunLock local, std::shared_ptr<PostgresThreadStore::Leases> leases, ThreadKey key)
      : local(std::move(local)), leases(std::move(leases)), key(std::move(key)) {}
  ~LeasedTurn() override;
  agent::ThreadStore::RunLock local;
  std::shared_ptr<PostgresThreadStore::Leases> leases;
  ThreadKey key;
};

}  // namespace

// The body runs before the members are destroyed, and local goes last, so the lease row is deleted
// before the in-process turn is handed on.
LeasedTurn::~LeasedTurn() { leases->Release(key); }

// pool_ is declared before leases_, so it copies pool before the move into Leases empties it.
PostgresThreadStore::PostgresThreadStore(std::shared_ptr<PostgresPool> pool, size_t cacheSize,
                                         std::chrono::milliseconds lease)
    : pool_(pool), cacheSize_(cacheSize), leases_(std::make_shared<Leases>(std::move(pool), lease)) {}

PostgresThreadStore::~PostgresThreadStore() = default;

// The in-process turn comes first, so waiters in this process queue in memory instead of polling.
// If Take fails, local goes out of scope and frees that turn.
core::Result<agent::ThreadStore::RunLock> PostgresThreadStore::Acquire(const core::Context& ctx, const ThreadKey& key) {
  auto local = ThreadStore::Acquire(ctx, key);
  if (!local) return local;
  if (auto r = leases_->Take(ctx, key); !r) return core::Fail(r.error());
  return RunLock(std::make_unique<LeasedTurn>(std::move(*local), leases_, key));
}

// A missing row counts as version 0, which matches a new state cached before its first save. A
// copy cached at version 3, after another process saved version 4, fails the check and is read
// afresh.
core::Result<AgentStatePtr> PostgresThreadStore::LoadOrCreate(const core::Context& ctx, const ThreadKey& key) {
  AgentStatePtr cached;
  int64_t cachedVersion = 0;
  {
    std::lock_guard lock(cacheMu);
    if (auto it = cache_.find(key); it != cache_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.Recent);
      cached = it->second.State;
      cachedVersion = it->second.Version;
    }
  }
  if (cached) {
    // Another process may have saved since: the copy is good only at the same version.
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query("SELECT version FROM threads WHERE user_name = $1 AND thread_id = $2", {key.User, key.ID});
    if (!r) return core::Fail(core::Errorf("reading thread {}: {}", key.ID, r.error()));
    if ((r->Rows() == 0 ? 0 : r->Int(0, 0)) == cachedVersion) return cached;
  }
  auto got = read(ctx, key);
  if (!got) return core::Fail(got.error());
  std::lock_guard lock(cacheMu);
  remember(key, got->first, got->second);
  return got->first;
}

// The connection lives only in the block, so it returns to the pool before the JSON is parsed.
// ThreadID is always set from the key.
core::Result<std::pair<AgentStatePtr, int64_t>> PostgresThreadStore::read(const core::Context& ctx, const ThreadKey& key) {
  std::string stored;
  int64_t version = 0;
  {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query("SELECT state, version FROM threads WHERE user_name = $1 AND thread_id = $2", {key.User, key.ID});
    if (!r) return core::Fail(core::Errorf("reading thread {}: {}", key.ID, r.error()));
    if (r->Rows() == 0) return std::pair{agent::NewThreadState(key), int64_t{0}};
    stored = r->Text(0, 0);
    version = r->Int(0, 1);
  }
  auto json = core::ParseFirst(stored);
  if (!json) return core::Fail(core::Errorf("stored thread: {}", json.error()));
  auto state = agent::AgentStateFromJSON(*json);
  if (!state) return core::Fail(core::Errorf("stored thread: {}", state.error()));
  (*state)->ThreadID = key.ID;
  return std::pair{*state, version};
}

// A new row starts at version 1, with created_ms and updated_ms both from the one $4. An existing
// row gets version plus one and a new updated_ms, while created_ms stays.
core::Result<> PostgresThreadStore::Save(const core::Context& ctx, const ThreadKey& key, const AgentStatePtr& state) {
  const std::string stored = core::Dump(agent::ToJSON(*state));
  core::Result<int64_t> version = [&]() -> core::Result<int64_t> {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return core::Fail(conn.error());
    auto r = conn->Query(
        "INSERT INTO threads (user_name, thread_id, state, version, created_ms, updated_ms) "
        "VALUES ($1, $2, $3, 1, $4::bigint, $4::bigint) "
        "ON CONFLICT (user_name, thread_id) DO UPDATE SET state = excluded.state, "
        "version = threads.version + 1, updated_ms = excluded.updated_ms "
        "RETURNING version",
        {key.User, key.ID, stored, std::to_string(nowMs())});
    if (!r) return core::Fail(r.error());
    return r->Int(0, 0);
  }();
  std::lock_guard lock(cacheMu);
  // A state that could not be stored is not kept either: the next run reads what the
  // database holds, so memory and database never disagree.
  if (!version) {
    forget(key);
    return core::Fail(core::Errorf("saving thread {}: {}", key.ID, version.error()));
  }
  remember(key, state, *version);
  return {};
}

// A cacheSize of 0 turns caching off. With cacheSize 2 and recent_ holding B then A, adding C puts
// C in front and grows the map to 3, so A, at the back, is evicted from both.
void PostgresThreadStore::remember(const ThreadKey& key, AgentStatePtr state, int64_t version) {
  if (cacheSize_ == 0) return;
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second.State = std::move(state);
    it->second.Version = version;
    recent_.splice(recent_.begin(), recent_, it->second.Recent);
    return;
  }
  recent_.push_front(key);
  cache_.emplace(key, Cached{std::move(state), version, recent_.begin()});
  if (cache_.size() > cacheSize_) {
    cache_.erase(recent_.back());
    recent_.pop_back();
  }
}

void PostgresThreadStore::forget(const ThreadKey& key) {
  if (auto it = cache_.find(key); it != cache_.end()) {
    recent_.erase(it->second.Recent);
    cache_.erase(it);
  }
}

}  // namespace storage
