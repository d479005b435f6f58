#pragma once
// Traces of agent runs: one Trace per run, filled with spans by the run loop and the
// tracing hook through the agent core's recorder contract, and a bounded in-memory Store
// of finished traces that the traces endpoint reads. A trace always keeps the token usage
// of its model calls and its detail spans (the tries of a model call); its JSON form
// shows them only when the trace's ShowUsage is set, so without it the form stays as it
// always was.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/trace_iface.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "tracing/traceparent.h"

namespace tracing {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// One timed step of a run, or an instant event (start == end, duration 0).
struct Span {
  std::string Name;
  TimePoint StartTime;
  TimePoint EndTime;
  double DurationMs = 0;
  core::JSON Metadata = core::JSON::object();  // left out of the JSON form when empty
  // Who answered a model call and what it used: "provider", "model", "input_tokens",
  // "output_tokens", "cache_read_tokens", "cache_creation_tokens", "cost_usd". Kept
  // apart from Metadata and merged into it by the JSON form only when usage is shown.
  core::JSON Usage = core::JSON::object();
  // One try of a model call, say: exported always, in the JSON form only with usage shown.
  bool Detail = false;
};

// Token counts summed over a run's model calls (detail spans left out: their call's
// span counts them already).
struct UsageTotal {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::optional<int64_t> CacheReadTokens;
  std::optional<int64_t> CacheCreationTokens;
  // Known only when every call that reported usage had a price.
  std::optional<double> CostUSD;
};

class Trace;
using TracePtr = std::shared_ptr<Trace>;

// A started, not yet ended span. Used by one task at a time; not locked.
class SpanRecorder : public agent::SpanHandle {
 public:
  SpanRecorder(TracePtr trace, std::string name);
  // Sets the end time and duration and files a copy of the span with its trace. Only the
  // first End counts.
  void End() override;
  SpanRecorder& Set(const std::string& key, core::JSON value) override;
  SpanRecorder& MarkDetail() override;
  // Stores one usage entry (see Span::Usage); a later one of the same key replaces it.
  SpanRecorder& SetUsage(const std::string& key, core::JSON value);

  const Span& span() const { return span_; }

 private:
  TracePtr trace_;
  Span span_;
  std::chrono::steady_clock::time_point monoStart_;
  bool ended_ = false;
};

// One run. Safe for concurrent StartSpan/RecordEvent/span End from many tasks; the other
// fields are written by the handler before the run starts and after it ends.
class Trace : public agent::TraceRecorder, public std::enable_shared_from_this<Trace> {
 public:
  std::string TraceID;
  std::string AgentID;
  std::string ThreadID;
  std::string Model;
  std::string Method;  // "invoke" or "stream"
  std::string User;    // whose run it was; kept out of the JSON form
  TimePoint StartTime;
  TimePoint EndTime;
  double DurationMs = 0;
  core::JSON Input;   // {"message_count": n}; left out when null or empty
  core::JSON Output;  // {"message_count": n} for invoke; left out when null or empty
  std::string Error;  // left out when empty
  // Set by whoever makes the trace, before the run: the JSON form then also shows the
  // usage of model calls, the run's totals and the detail spans.
  bool ShowUsage = false;
  // The caller's span when the request carried a W3C trace context: exported traces
  // join the caller's trace under it. TraceID stays varnd's own either way.
  std::optional<TraceParent> RemoteParent;

  void RecordEvent(const std::string& name, core::JSON metadata) override;
  agent::SpanPtr StartSpan(const std::string& name) override;

  // Sets the end time and duration, and Error to the error's text when one is given.
  void Finish(const std::optional<core::Error>& err = std::nullopt);

  // A copy of the spans so far, in the order they were filed.
  std::vector<Span> Spans() const;
  // The run's usage so far, or nothing when no model call reported any.
  std::optional<UsageTotal> Usage() const;

 private:
  friend class SpanRecorder;
  friend TracePtr NewTrace(std::string, std::string, std::string, std::string, int64_t);
  Trace() = default;
  void addSpan(Span span);

  mutable std::mutex mu;  // guards spans_
  std::vector<Span> spans_;
  std::chrono::steady_clock::time_point monoStart_;
};

// A new trace with a fresh id, StartTime now, no spans and Input {"message_count": n}.
TracePtr NewTrace(std::string agentID, std::string threadID, std::string model, std::string method,
                  int64_t messageCount);

// ctx carrying the trace as the run's recorder (found again with agent::TraceFromContext).
core::Context WithTrace(const core::Context& ctx, TracePtr trace);

// Which stored traces a reader may see: all of them, or only one user's.
struct TraceReader {
  std::string User;
  bool All = true;
};

// Where finished traces are kept, the newest up to a capacity (the oldest go first).
// Readers get the traces' JSON forms, as the traces endpoint writes them.
class Store {
 public:
  virtual ~Store() = default;

  // Files a finished trace; the same id again replaces it and makes it the newest. A
  // trace that cannot be kept is logged and dropped: the run it records has ended.
  void Put(TracePtr trace);
  // The JSON form of the trace with that id, when the reader may see it.
  virtual core::Result<std::optional<core::OrderedJSON>> Find(const std::string& id, const TraceReader& reader) const = 0;
  // Up to limit traces the reader may see, the most recently put first, as a JSON array.
  virtual core::Result<core::OrderedJSON> Recent(int limit, const TraceReader& reader) const = 0;
  // Waits until n traces have been put since the store was made, at most limit; true
  // when they have (for callers that must know a finished run's trace is in).
  bool WaitForPuts(uint64_t n, std::chrono::milliseconds limit) const;

 protected:
  virtual core::Result<> keep(TracePtr trace) = 0;

 private:
  mutable std::mutex putsMu;
  mutable std::condition_variable putDone;
  uint64_t puts = 0;
};

// Traces in memory.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(int max);
  // nullptr when no trace the reader may see has that id.
  TracePtr Get(const std::string& id, const TraceReader& reader = {}) const;
  // Up to limit traces the reader may see, the most recently put first.
  std::vector<TracePtr> List(int limit, const TraceReader& reader = {}) const;

  core::Result<std::optional<core::OrderedJSON>> Find(const std::string& id, const TraceReader& reader) const override;
  core::Result<core::OrderedJSON> Recent(int limit, const TraceReader& reader) const override;

 protected:
  core::Result<> keep(TracePtr trace) override;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, TracePtr> traces;
  std::deque<std::string> order;  // oldest first
  size_t max;
};

std::unique_ptr<MemoryStore> NewStore(int max);

// 32 lowercase hexadecimal characters from 16 bytes of the system's secure random source.
std::string generateID();

// RFC 3339 in the local time zone with up to nine fraction digits, trailing zeros dropped.
std::string FormatTime(TimePoint t);

// The usage of these spans, or nothing when none reported any.
std::optional<UsageTotal> SumUsage(const std::vector<Span>& spans);

// JSON forms, keys in declared order. A span's form shows Usage merged into its metadata
// when showUsage is set; a trace's form follows its ShowUsage.
core::OrderedJSON ToJSON(const Span& s, bool showUsage = false);
core::OrderedJSON ToJSON(const Trace& t);
core::OrderedJSON ToJSON(const std::vector<TracePtr>& traces);  // always an array, "[]" when empty

}  // namespace tracing
