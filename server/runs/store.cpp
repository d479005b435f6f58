/*
 * Keeps records and events in memory under one mutex, each run with an insertion order fixed on
 * its first Put. Put keeps two indexes in step with each record's status: paused_ maps (user,
 * thread) to the run waiting there, and ended_ holds ended runs by order so evictLocked drops the
 * oldest beyond retention_. Claim moves an interrupted run back to running and removes it from
 * paused_.
 */
#include "runs/store.h"

#include <algorithm>

namespace runs {

// A retention of 0 or less becomes 1.
MemoryStore::MemoryStore(int64_t retention) : retention_(std::max<int64_t>(retention, 1)) {}

core::Result<> MemoryStore::Put(const core::Context&, const Record& r) {
  std::lock_guard lock(mu_);
  // A replaced record keeps the order of its first Put, so listing and eviction go by when a run
  // was first stored.
  auto [it, inserted] = runs_.try_emplace(r.RunID);
  if (inserted) it->second.Order = ++next_;
  const bool wasEnded = !inserted && it->second.Rec.Ended();
  // The old record's paused_ entry goes first, so a run put interrupted and then running leaves no
  // entry behind.
  if (!inserted && it->second.Rec.Status == kInterrupted) paused_.erase({it->second.Rec.User, it->second.Rec.ThreadID});
  if (r.Status == kInterrupted) paused_[{r.User, r.ThreadID}] = r.RunID;
  it->second.Rec = r;
  // A run joins ended_ only as it becomes ended; a stored ended run put back as not ended leaves
  // ended_.
  if (r.Ended() && !wasEnded) {
    ended_[it->second.Order] = r.RunID;
    evictLocked();
  } else if (!r.Ended() && wasEnded) {
    ended_.erase(it->second.Order);
  }
  return {};
}

void MemoryStore::evictLocked() {
  // Only ended runs are in ended_, so running and waiting runs are never dropped. With retention 2
  // and ended orders 1, 4 and 5, the run with order 1 goes, events and all.
  while (static_cast<int64_t>(ended_.size()) > retention_) {
    auto oldest = ended_.begin();
    runs_.erase(oldest->second);
    ended_.erase(oldest);
  }
}

core::Result<std::optional<Record>> MemoryStore::Get(const core::Context&, const std::string& runID) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return std::optional<Record>();
  return std::optional<Record>(it->second.Rec);
}

core::Result<std::vector<Record>> MemoryStore::List(const core::Context&, const ListQuery& q) {
  std::vector<const Entry*> found;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : runs_) {
    // The agent id must match exactly; an empty one matches only runs with an empty agent id.
    if (e.Rec.AgentID != q.AgentID) continue;
    if (!q.User.empty() && e.Rec.User != q.User) continue;
    if (!q.ThreadID.empty() && e.Rec.ThreadID != q.ThreadID) continue;
    found.push_back(&e);
  }
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->Order > b->Order; });
  std::vector<Record> out;
  for (const Entry* e : found) {
    // A limit of zero or less gives an empty list.
    if (static_cast<int>(out.size()) >= q.Limit) break;
    out.push_back(e->Rec);
  }
  return out;
}

core::Result<> MemoryStore::AppendEvents(const core::Context&, const std::string& runID,
                                         const std::vector<Event>& events) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return {};  // dropped meanwhile: nobody can ask for its events
  it->second.Events.insert(it->second.Events.end(), events.begin(), events.end());
  return {};
}

core::Result<std::vector<Event>> MemoryStore::Events(const core::Context&, const std::string& runID, int64_t after) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return std::vector<Event>();
  const auto& all = it->second.Events;
  // Assumes events are stored in ascending Seq; an after of 0 returns every event.
  auto from = std::upper_bound(all.begin(), all.end(), after, [](int64_t seq, const Event& e) { return seq < e.Seq; });
  return std::vector<Event>(from, all.end());
}

core::Result<std::optional<Record>> MemoryStore::Claim(const core::Context&, const std::string& runID) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(runID);
  // A second Claim of the same run finds it running and gets nothing, so only one request resumes
  // it.
  if (it == runs_.end() || it->second.Rec.Status != kInterrupted) return std::optional<Record>();
  Record before = it->second.Rec;
  paused_.erase({before.User, before.ThreadID});
  it->second.Rec.Status = kRunning;
  it->second.Rec.Pending.clear();
  return std::optional<Record>(std::move(before));
}

core::Result<std::optional<std::string>> MemoryStore::PausedOn(const core::Context&, const std::string& user,
                                                               const std::string& threadID) {
  std::lock_guard lock(mu_);
  auto it = paused_.find({user, threadID});
  if (it == paused_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

}  // namespace runs
