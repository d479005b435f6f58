/*
 * Tracks runs live in this process by id in live_ under mu_, and goes to the store, polled every
 * 100 ms, for runs live elsewhere or ended. Begin stores the record and registers a LiveRun;
 * Finish closes it, unregisters it, wakes Shutdown once none are left and posts any webhook on a
 * task of its own. Cancels reach a run held elsewhere as "cancel <id>" messages over the peer
 * link, handled by OnPeerMessage. Shutdown ends root_, the context webhooks and outliving runs
 * use.
 */
#include "runs/manager.h"

#include "core/log.h"
#include "core/task.h"

namespace runs {

namespace {

// How often a run live in another process is read again from the store.
constexpr auto kRemotePoll = std::chrono::milliseconds(100);
constexpr std::string_view kCancelPrefix = "cancel ";

}  // namespace

Manager::Manager(StorePtr store, std::shared_ptr<core::PeerLink> peers)
    : store_(std::move(store)), peers_(std::move(peers)) {
  auto [ctx, stop] = core::WithCancelCause(core::Context::Background());
  root_ = ctx;
  stopRoot_ = std::move(stop);
}

Manager::~Manager() { stopRoot_(core::Error("server shutting down")); }

core::Result<LiveRunPtr> Manager::Begin(const core::Context& ctx, Record rec, int64_t lastSeq) {
  if (auto r = store_->Put(ctx, rec); !r) return core::Fail(core::Errorf("storing the run: {}", r.error()));
  // Events are written to the store as they come only when a peer link exists, since only then can
  // another process follow the run.
  auto run = std::make_shared<LiveRun>(std::move(rec), lastSeq, store_, peers_ != nullptr);
  std::lock_guard lock(mu_);
  live_[run->ID()] = run;
  return run;
}

// Close runs before the run leaves live_, so a caller that no longer finds it live reads its
// complete events from the store.
void Manager::Finish(const LiveRunPtr& run) {
  run->Close(core::Context::Background());
  Record rec = run->Snapshot();
  {
    std::lock_guard lock(mu_);
    live_.erase(run->ID());
    if (live_.empty()) idle_.notify_all();
  }
  if (!rec.Webhook.empty()) postWebhook(std::move(rec));
}

void Manager::postWebhook(Record rec) {
  auto post = [this, rec = std::move(rec)]() mutable {
    auto sent = DeliverWebhook(root_, rec.Webhook, core::Dump(ToJSON(rec)), Webhooks);
    if (sent) return;
    core::Warnf("run {}: webhook: {}", rec.RunID, sent.error());
    // The failure shows on the stored record, unless the run has moved on meanwhile.
    auto stored = store_->Get(core::Context::Background(), rec.RunID);
    // The error is recorded only if the stored run still has the status that was posted; a run
    // missing or resumed meanwhile is left alone.
    if (!stored || !*stored || (*stored)->Status != rec.Status) return;
    (*stored)->WebhookError = sent.error().Text();
    (void)store_->Put(core::Context::Background(), **stored);
  };
  if (!core::Go(post)) core::Warnf("run {}: webhook: no task to post it", rec.RunID);
}

LiveRunPtr Manager::live(const std::string& runID) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(runID);
  return it == live_.end() ? nullptr : it->second;
}

core::Result<std::optional<Record>> Manager::Find(const core::Context& ctx, const std::string& runID) {
  if (auto run = live(runID)) return std::optional<Record>(run->Snapshot());
  return store_->Get(ctx, runID);
}

void Manager::RequestCancel(const std::string& runID) {
  // A run not live here is announced to peers; the process that holds it cancels it in
  // OnPeerMessage, and without peers the request does nothing.
  if (auto run = live(runID)) return run->Cancel();
  if (peers_) peers_->Publish(core::PeerLink::Topic::Runs, std::string(kCancelPrefix) + runID);
}

void Manager::OnPeerMessage(const std::string& payload) {
  if (!payload.starts_with(kCancelPrefix)) return;
  if (auto run = live(payload.substr(kCancelPrefix.size()))) run->Cancel();
}

core::Result<std::optional<Record>> Manager::AwaitStop(const core::Context& ctx, const std::string& runID) {
  for (;;) {
    if (auto run = live(runID)) {
      (void)run->WaitClosed(ctx);  // closed, or ctx ended first: the record as it stands
      return std::optional<Record>(run->Snapshot());
    }
    auto rec = store_->Get(ctx, runID);
    // Interrupted counts as stopped, as do missing runs and store errors, which return as they
    // are.
    if (!rec || !*rec || (*rec)->Status != kRunning) return rec;
    // A true from ctx.Wait ends the loop with the last record read; otherwise the next pass may
    // also find the run live here.
    if (ctx.Wait(kRemotePoll)) return rec;
  }
}

bool Manager::Follow(const core::Context& ctx, const std::string& runID, int64_t after,
                     const std::function<bool(const Event&)>& deliver) {
  for (;;) {
    if (auto run = live(runID)) {
      // Events of the run's earlier stretches (before a pause) are in the store.
      if (after + 1 < run->FirstSeq()) {
        auto earlier = store_->Events(ctx, runID, after);
        if (!earlier) return false;
        for (const Event& e : *earlier) {
          if (e.Seq >= run->FirstSeq()) break;
          if (!deliver(e)) return false;
          after = e.Seq;
        }
      }
      return run->Follow(ctx, after, deliver);
    }
    // Read the record before the events: a run that had stopped by then has all its
    // events stored.
    auto rec = store_->Get(ctx, runID);
    if (!rec || !*rec) return false;
    auto events = store_->Events(ctx, runID, after);
    if (!events) return false;
    for (const Event& e : *events) {
      if (!deliver(e)) return false;
      after = e.Seq;
    }
    // An interrupted run also ends the follow with true.
    if ((*rec)->Status != kRunning) return true;
    if (ctx.Wait(kRemotePoll)) return false;
  }
}

void Manager::Shutdown(const core::Context& ctx) {
  stopRoot_(core::Error("server shutting down"));
  core::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Ending root_ does not finish runs; the wait lasts until their Finish calls empty live_ or ctx
  // ends.
  idle_.wait(lock, [&] { return live_.empty() || ctx.Done(); });
}

}  // namespace runs
