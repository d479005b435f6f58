#pragma once
// The runs of this server: the live ones by id, the store that keeps them all, and the
// operations on a run wherever it is — find it, follow its events, cancel it. With other
// processes on the same database a run may be live in another one: its record and
// events are then read from the store, and a cancel travels over the peer link to the
// process that runs it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/peer_link.h"
#include "runs/live_run.h"
#include "runs/store.h"
#include "runs/webhook.h"

namespace runs {

class Manager {
 public:
  // peers may be null (no other process shares the store).
  Manager(StorePtr store, std::shared_ptr<core::PeerLink> peers);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Store& Runs() { return *store_; }
  // The context runs that outlive their request work under; it ends at Shutdown.
  const core::Context& Root() const { return root_; }

  // Registers a run accepted now and stores its record. lastSeq: the number of its last
  // event so far (a resumed run's).
  core::Result<LiveRunPtr> Begin(const core::Context& ctx, Record rec, int64_t lastSeq = 0);
  // After the run's last event: stores what it left, lets its followers finish, and
  // posts the record to its webhook when it has one.
  void Finish(const LiveRunPtr& run);

  // The run's record, live here or stored; nothing when there is no such run.
  core::Result<std::optional<Record>> Find(const core::Context& ctx, const std::string& runID);

  // Asks the run to stop, here or (over the peer link) wherever it runs.
  void RequestCancel(const std::string& runID);
  // The record once the run no longer runs, or as it stands when ctx ends first.
  core::Result<std::optional<Record>> AwaitStop(const core::Context& ctx, const std::string& runID);

  // Hands deliver the run's events numbered above after, then follows it until it ends
  // or pauses (true); false when ctx ends or deliver says stop.
  bool Follow(const core::Context& ctx, const std::string& runID, int64_t after,
              const std::function<bool(const Event&)>& deliver);

  // A message another process sent on the runs topic.
  void OnPeerMessage(const std::string& payload);

  // Ends the root context ("server shutting down") and waits until every live run has
  // closed or ctx ends.
  void Shutdown(const core::Context& ctx);

  // How the webhooks are posted (tests shorten the waits).
  WebhookPolicy Webhooks;

 private:
  LiveRunPtr live(const std::string& runID) const;
  void postWebhook(Record rec);

  const StorePtr store_;
  const std::shared_ptr<core::PeerLink> peers_;
  core::Context root_;
  std::function<void(core::Error)> stopRoot_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // live_ became empty
  std::unordered_map<std::string, LiveRunPtr> live_;
};

}  // namespace runs
