#pragma once
// A run under way in this process. The loop hands it its events (it is the run's event
// sink) and followers read them by number as they come: the stream of the request that
// started the run, and streams that rejoin it. The run's context is its own, so a cancel
// reaches the model call and the tools wherever they wait.
//
// When other processes may follow the run (a shared database), its events are written
// to the store as it goes: at once for every event but the model's text pieces, which go
// at most every 100 ms or with the next event that is written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/loop.h"
#include "core/context.h"
#include "runs/record.h"
#include "runs/store.h"

namespace runs {

class LiveRun : public agent::EventSink, public std::enable_shared_from_this<LiveRun> {
 public:
  // lastSeq: the number of the run's last event so far (a resumed run goes on from it).
  LiveRun(Record rec, int64_t lastSeq, StorePtr store, bool writeAsItGoes);

  const std::string& ID() const { return id_; }
  // The first event number this process holds; earlier ones are in the store.
  int64_t FirstSeq() const { return firstSeq_; }

  // The run's context, derived from parent; Cancel ends it with the cause "run cancelled".
  core::Context Start(const core::Context& parent);
  void Cancel();
  bool CancelRequested() const;

  // A loop event, in its server-sent form (events streams drop are dropped here).
  void Emit(const core::Context& ctx, agent::StreamEvent ev) override;
  // One event of the run's own making, as JSON text.
  void Append(std::string name, std::string data);

  Record Snapshot() const;
  void Update(const std::function<void(Record&)>& change);

  // Writes what is not yet in the store and the final record, then lets followers
  // finish. The run's last event must have been appended.
  void Close(const core::Context& ctx);
  bool Closed() const;
  // Waits until Close or ctx ends; true once closed.
  bool WaitClosed(const core::Context& ctx) const;

  // Hands deliver the events numbered above after, in order, as they come, until the run
  // is closed and all are delivered (true), ctx ends or deliver says stop (false). Events
  // before FirstSeq are not here.
  bool Follow(const core::Context& ctx, int64_t after, const std::function<bool(const Event&)>& deliver) const;

 private:
  void add(std::string name, std::string data, bool writeNow);
  void writePending(const core::Context& ctx);
  // Text held back by the interval is written when it is over, even if no event follows.
  void scheduleWrite();

  const std::string id_;
  const int64_t firstSeq_;
  const StorePtr store_;
  const bool writeAsItGoes_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Record rec_;
  std::vector<Event> events_;  // from firstSeq_
  bool closed_ = false;
  bool cancelRequested_ = false;
  std::function<void(core::Error)> cancel_;

  std::mutex writeMu_;      // one writer to the store at a time, in event order
  size_t written_ = 0;      // events_ already in the store; under writeMu_
  std::atomic<int64_t> lastWriteNs_{0};  // steady clock
  std::atomic<bool> writeScheduled_{false};  // text waits for a timed write
};

using LiveRunPtr = std::shared_ptr<LiveRun>;

}  // namespace runs
