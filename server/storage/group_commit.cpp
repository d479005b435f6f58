#include "storage/group_commit.h"

#include <exception>

#include "storage/sqlite.h"

namespace storage {
namespace {

// A write that throws fails alone rather than leaving the other writers waiting.
core::Result<> guarded(const GroupCommit::Work& work, SQLiteConn& conn) {
  try {
    return work(conn);
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("write failed: {}", e.what()));
  }
}

core::Result<> exec(SQLiteConn& conn, std::string_view sql) {
  auto q = conn.Cached(sql);
  if (!q) return core::Fail(q.error());
  return q->Run();
}

}  // namespace

core::Result<> GroupCommit::Write(const Work& work, const Settled& settled) {
  Pending mine{&work, settled ? &settled : nullptr, {}, false};
  std::unique_lock lock(mu_);
  queue_.push_back(&mine);
  while (!mine.Done) {
    if (committing_) {
      settled_.wait(lock);
      continue;
    }
    // Ours is still queued (a group in flight would have kept committing_ set): lead.
    committing_ = true;
    std::vector<Pending*> group;
    group.swap(queue_);
    lock.unlock();
    commit(group);
    lock.lock();
    for (Pending* p : group) p->Done = true;
    committing_ = false;
    settled_.notify_all();
  }
  return mine.Outcome;
}

void GroupCommit::commit(const std::vector<Pending*>& group) {
  core::Result<> done;
  {
    auto lock = conn_.Lock();
    if (group.size() == 1) {
      done = runAlone(*group.front());
    } else {
      done = conn_.Transaction([&]() -> core::Result<> {
        for (Pending* p : group)
          if (auto r = runInSavepoint(*p); !r) return r;
        return {};
      });
    }
  }
  for (Pending* p : group) {
    if (!done && p->Outcome) p->Outcome = core::Fail(done.error());
    if (p->OnSettled) (*p->OnSettled)(p->Outcome);
  }
}

core::Result<> GroupCommit::runAlone(Pending& p) {
  auto done = conn_.Transaction([&] { return guarded(*p.DoWrite, conn_); });
  p.Outcome = done;
  return done;
}

// The write's own failure stays in its Outcome; an error returned here is the
// savepoint's, which spoils the whole transaction.
core::Result<> GroupCommit::runInSavepoint(Pending& p) {
  if (auto r = exec(conn_, "SAVEPOINT one_write"); !r) return r;
  p.Outcome = guarded(*p.DoWrite, conn_);
  if (!p.Outcome)
    if (auto r = exec(conn_, "ROLLBACK TO one_write"); !r) return r;
  return exec(conn_, "RELEASE one_write");
}

}  // namespace storage
