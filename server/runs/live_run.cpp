/*
 * Holds one running run's record and its events, numbered on from firstSeq_ in events_ under mu_,
 * and wakes waiting followers through changed_ on each new event and on close. When writeAsItGoes_
 * is set, batches of not-yet-stored events go to the store through writePending, one writer at a
 * time under writeMu_. Model text pieces may wait up to the interval for a timer-driven write.
 * Start must run before Cancel can reach the run's context. Close comes after the last event and
 * marks the end that followers wait for.
 */
#include "runs/live_run.h"

#include "core/log.h"
#include "core/task.h"
#include "core/timer.h"
#include "runs/events.h"

namespace runs {

namespace {

constexpr auto kTextWriteInterval = std::chrono::nanoseconds(std::chrono::milliseconds(100));

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A resumed run whose last stored event was 7 numbers its first event here 8.
LiveRun::LiveRun(Record rec, int64_t lastSeq, StorePtr store, bool writeAsItGoes)
    : id_(rec.RunID), firstSeq_(lastSeq + 1), store_(std::move(store)), writeAsItGoes_(writeAsItGoes), rec_(std::move(rec)) {}

core::Context LiveRun::Start(const core::Context& parent) {
  auto [ctx, cancel] = core::WithCancelCause(parent);
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
  return ctx;
}

void LiveRun::Cancel() {
  std::function<void(core::Error)> cancel;
  {
    std::lock_guard lock(mu_);
    // Once closed, a cancel does nothing. The cancel function is called after mu_ is released, so
    // whatever it sets off may take mu_ again.
    if (closed_) return;
    cancelRequested_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel(core::Error("run cancelled"));
}

bool LiveRun::CancelRequested() const {
  std::lock_guard lock(mu_);
  return cancelRequested_;
}

void LiveRun::Emit(const core::Context&, agent::StreamEvent ev) {
  auto data = EventData(ev);
  if (!data) return;
  std::string text;
  try {
    text = core::Dump(*data);
  } catch (const std::exception&) {
    return;  // not writable as JSON (text that is not UTF-8): a stream would skip it too
  }
  // Only model text pieces are left to the interval; every other event asks for an immediate
  // write.
  add(std::move(ev.Event), std::move(text), ev.Event != "on_chat_model_stream");
}

void LiveRun::Append(std::string name, std::string data) { add(std::move(name), std::move(data), true); }

void LiveRun::add(std::string name, std::string data, bool writeNow) {
  {
    std::lock_guard lock(mu_);
    // Numbers follow the index: with firstSeq_ 8, the third event held here gets 10.
    const int64_t seq = firstSeq_ + static_cast<int64_t>(events_.size());
    events_.push_back(Event{seq, std::move(name), std::move(data)});
  }
  changed_.notify_all();
  if (!writeAsItGoes_) return;
  // A text piece within 100 ms of the last store write waits for the timer; any other event writes
  // every pending event, held-back text included.
  if (!writeNow && nowNs() - lastWriteNs_.load() < kTextWriteInterval.count()) return scheduleWrite();
  writePending(core::Context::Background());
}

void LiveRun::scheduleWrite() {
  // The exchange lets only one timer be pending. The flag is cleared before the write, so text
  // added during the write schedules another timer.
  if (writeScheduled_.exchange(true)) return;
  // The timer holds a weak pointer, so it does not keep the run alive; if the run is gone, the
  // callback does nothing.
  std::weak_ptr<LiveRun> weak = weak_from_this();
  // Timer callbacks must not block: the write goes to a task of its own.
  core::Timers().Add(core::Clock::now() + kTextWriteInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (void)core::Go([self] {
      self->writeScheduled_ = false;
      self->writePending(core::Context::Background());
    });
  });
}

void LiveRun::writePending(const core::Context& ctx) {
  // writeMu_ keeps batches in event order and guards written_. The copy is taken under mu_, so add
  // does not wait on the store call.
  std::lock_guard write(writeMu_);
  std::vector<Event> batch;
  {
    std::lock_guard lock(mu_);
    batch.assign(events_.begin() + static_cast<std::ptrdiff_t>(written_), events_.end());
  }
  if (batch.empty()) return;
  // On failure written_ stays put, so the same events are sent again with the next write.
  if (auto r = store_->AppendEvents(ctx, id_, batch); !r) {
    core::Warnf("run {}: storing events: {}", id_, r.error());
    return;
  }
  written_ += batch.size();
  lastWriteNs_ = nowNs();
}

Record LiveRun::Snapshot() const {
  std::lock_guard lock(mu_);
  return rec_;
}

void LiveRun::Update(const std::function<void(Record&)>& change) {
  std::lock_guard lock(mu_);
  change(rec_);
}

// Pending events and the record are stored before closed_ is set, so a follower that finishes here
// and then reads the store finds them.
void LiveRun::Close(const core::Context& ctx) {
  writePending(ctx);
  if (auto r = store_->Put(ctx, Snapshot()); !r) core::Warnf("run {}: storing the record: {}", id_, r.error());
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool LiveRun::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool LiveRun::WaitClosed(const core::Context& ctx) const {
  // The wake-up takes mu_ before notifying, so it cannot slip between the predicate check and the
  // wait.
  core::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

bool LiveRun::Follow(const core::Context& ctx, int64_t after, const std::function<bool(const Event&)>& deliver) const {
  core::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // With firstSeq_ 8 and after 9, next is 2, the index of event 10; any after below firstSeq_
  // starts from the first held event.
  size_t next = after < firstSeq_ ? 0 : static_cast<size_t>(after - firstSeq_ + 1);
  std::vector<Event> batch;
  for (;;) {
    bool closed;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return events_.size() > next || closed_ || ctx.Done(); });
      if (ctx.Done()) return false;
      // min covers an after beyond the last held event.
      batch.assign(events_.begin() + static_cast<std::ptrdiff_t>(std::min(next, events_.size())), events_.end());
      next = events_.size();
      closed = closed_;
    }
    for (const Event& e : batch)
      if (!deliver(e)) return false;
    // Returns true only after a pass that saw the run closed and found nothing new, so events
    // added before Close are all delivered first.
    if (closed && batch.empty()) return true;
  }
}

}  // namespace runs
