#pragma once
// Where run records and their events are kept: in memory, or in the durable store the
// server was given (see server/storage). Like traces, only the newest runs are kept;
// runs still going on or waiting for approval are never dropped.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runs/record.h"

namespace runs {

struct ListQuery {
  std::string AgentID;
  std::string User;      // empty: every user's
  std::string ThreadID;  // empty: every thread's
  int Limit = 20;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores the record under its run id, replacing what was there.
  virtual core::Result<> Put(const core::Context& ctx, const Record& r) = 0;
  virtual core::Result<std::optional<Record>> Get(const core::Context& ctx, const std::string& runID) = 0;
  // Newest first.
  virtual core::Result<std::vector<Record>> List(const core::Context& ctx, const ListQuery& q) = 0;
  // Adds events (numbered by the caller, in order) to the run's.
  virtual core::Result<> AppendEvents(const core::Context& ctx, const std::string& runID,
                                      const std::vector<Event>& events) = 0;
  // The run's events numbered above after, in order.
  virtual core::Result<std::vector<Event>> Events(const core::Context& ctx, const std::string& runID,
                                                  int64_t after) = 0;
  // Moves an "interrupted" run to "running" (pending calls cleared) and gives its record
  // as it was; nothing when the run was not waiting (another request took it first).
  virtual core::Result<std::optional<Record>> Claim(const core::Context& ctx, const std::string& runID) = 0;
  // The run of the user's thread that waits for approval, if there is one.
  virtual core::Result<std::optional<std::string>> PausedOn(const core::Context& ctx, const std::string& user,
                                                            const std::string& threadID) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// Runs in memory; the newest `retention` (at least 1) ended runs are kept.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(int64_t retention);

  core::Result<> Put(const core::Context& ctx, const Record& r) override;
  core::Result<std::optional<Record>> Get(const core::Context& ctx, const std::string& runID) override;
  core::Result<std::vector<Record>> List(const core::Context& ctx, const ListQuery& q) override;
  core::Result<> AppendEvents(const core::Context& ctx, const std::string& runID,
                              const std::vector<Event>& events) override;
  core::Result<std::vector<Event>> Events(const core::Context& ctx, const std::string& runID, int64_t after) override;
  core::Result<std::optional<Record>> Claim(const core::Context& ctx, const std::string& runID) override;
  core::Result<std::optional<std::string>> PausedOn(const core::Context& ctx, const std::string& user,
                                                    const std::string& threadID) override;

 private:
  struct Entry {
    Record Rec;
    std::vector<Event> Events;
    uint64_t Order = 0;  // insertion order, for listing and eviction
  };
  void evictLocked();

  const int64_t retention_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<std::string, Entry> runs_;
  // Ended runs by insertion order: the oldest are dropped beyond the retention.
  std::map<uint64_t, std::string> ended_;
  // The runs waiting for approval by (user, thread), so a new run finds them at once.
  std::map<std::pair<std::string, std::string>, std::string> paused_;
};

}  // namespace runs
