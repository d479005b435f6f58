/*
 * Records agent runs as traces. NewTrace starts a trace. StartSpan hands out SpanRecorders that
 * each file a copy of their span under the trace's mutex when ended, RecordEvent files zero-length
 * spans directly, and Finish stamps the end. Store::Put hands a finished trace to keep and then
 * bumps the counter that WaitForPuts waits on. MemoryStore bounds its traces with an oldest-first
 * id deque beside the id map. Reads filter by TraceReader and render through ToJSON, which shows
 * usage and detail spans only under the trace's ShowUsage.
 */
#include "tracing/trace.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "core/log.h"

namespace tracing {

namespace {

double millisSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  // The steady clock is used so that wall-clock adjustments during a run cannot skew durations.
  // Nanoseconds over 1e6 keep sub-millisecond precision: 1,500,000 ns gives 1.5.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1000000.0;
}

// Only null and {} count as empty; an empty array or a scalar is still written out.
bool emptyValue(const core::JSON& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

// ---- SpanRecorder ----

SpanRecorder::SpanRecorder(TracePtr trace, std::string name)
    : trace_(std::move(trace)), monoStart_(std::chrono::steady_clock::now()) {
  span_.Name = std::move(name);
  // StartTime is wall-clock and is only displayed; the duration is measured from monoStart_.
  span_.StartTime = Clock::now();
}

SpanRecorder& SpanRecorder::Set(const std::string& key, core::JSON value) {
  span_.Metadata[key] = std::move(value);
  return *this;
}

SpanRecorder& SpanRecorder::MarkDetail() {
  span_.Detail = true;
  return *this;
}

SpanRecorder& SpanRecorder::SetUsage(const std::string& key, core::JSON value) {
  span_.Usage[key] = std::move(value);
  return *this;
}

void SpanRecorder::End() {
  // Because ended_ is checked first, a recorder ended twice files its span only once.
  if (ended_) return;
  ended_ = true;
  auto monoEnd = std::chrono::steady_clock::now();
  span_.EndTime = Clock::now();
  span_.DurationMs = millisSince(monoStart_, monoEnd);
  // A copy is filed, so a Set after End does not change what the trace holds. With no trace, the
  // span is dropped.
  if (trace_) trace_->addSpan(span_);
}

// ---- Trace ----

TracePtr NewTrace(std::string agentID, std::string threadID, std::string model, std::string method,
                  int64_t messageCount) {
  // The constructor is private, so make_shared cannot reach it, but new inside this friend
  // function can.
  TracePtr t(new Trace());
  t->TraceID = generateID();
  t->AgentID = std::move(agentID);
  t->ThreadID = std::move(threadID);
  t->Model = std::move(model);
  t->Method = std::move(method);
  t->StartTime = Clock::now();
  t->monoStart_ = std::chrono::steady_clock::now();
  t->Input = core::JSON::object({{"message_count", messageCount}});
  return t;
}

core::Context WithTrace(const core::Context& ctx, TracePtr trace) {
  return agent::WithTraceRecorder(ctx, std::move(trace));
}

agent::SpanPtr Trace::StartSpan(const std::string& name) {
  // shared_from_this needs the Trace to be owned by a shared_ptr, which NewTrace provides. The
  // recorder then keeps the trace alive until it is released.
  return std::make_shared<SpanRecorder>(shared_from_this(), name);
}

void Trace::RecordEvent(const std::string& name, core::JSON metadata) {
  Span s;
  s.Name = name;
  s.StartTime = Clock::now();
  s.EndTime = s.StartTime;
  s.DurationMs = 0;
  s.Metadata = std::move(metadata);
  addSpan(std::move(s));
}

void Trace::addSpan(Span span) {
  // spans_ is the only state under mu; span ends arriving from concurrent tasks all append here.
  std::lock_guard lock(mu);
  spans_.push_back(std::move(span));
}

std::vector<Span> Trace::Spans() const {
  std::lock_guard lock(mu);
  // A copy is returned so that callers can iterate without holding mu.
  return spans_;
}

// The sum covers a snapshot, so spans filed after this call are not counted.
std::optional<UsageTotal> Trace::Usage() const { return SumUsage(Spans()); }

void Trace::Finish(const std::optional<core::Error>& err) {
  auto monoEnd = std::chrono::steady_clock::now();
  EndTime = Clock::now();
  DurationMs = millisSince(monoStart_, monoEnd);
  // Without an error, Error keeps whatever it held before.
  if (err) Error = err->Text();
}

// ---- Store ----

void Store::Put(TracePtr trace) {
  if (!trace) return;
  // A failed keep is only logged, and the put still counts, so WaitForPuts is not left waiting for
  // a dropped trace.
  if (auto kept = keep(std::move(trace)); !kept) core::Warnf("trace not kept: {}", kept.error());
  {
    // puts changes under the same mutex that WaitForPuts waits with, so a notify cannot slip
    // between its check and its wait.
    std::lock_guard lock(putsMu);
    ++puts;
  }
  putDone.notify_all();
}

bool Store::WaitForPuts(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(putsMu);
  // The predicate is rechecked after each wakeup. The result is false only if the limit passes
  // with fewer than n puts.
  return putDone.wait_for(lock, limit, [&] { return puts >= n; });
}

// A zero or negative max becomes 0, and then keep stores nothing.
MemoryStore::MemoryStore(int max) : max(max > 0 ? static_cast<size_t>(max) : 0) {
  traces.reserve(this->max);
}

std::unique_ptr<MemoryStore> NewStore(int max) { return std::make_unique<MemoryStore>(max); }

core::Result<> MemoryStore::keep(TracePtr trace) {
  std::unique_lock lock(mu);
  auto it = traces.find(trace->TraceID);
  if (it != traces.end()) {
    // The same id again replaces the stored trace and moves it to the newest position,
    // so order never names one id twice (which would evict a live trace early).
    order.erase(std::find(order.begin(), order.end(), trace->TraceID));
    traces.erase(it);
  } else if (!order.empty() && order.size() >= max) {
    traces.erase(order.front());
    order.pop_front();
  }
  if (max != 0) {
    order.push_back(trace->TraceID);
    traces.emplace(trace->TraceID, std::move(trace));
  }
  return {};
}

namespace {
// Unless All is set, the trace's User must equal the reader's exactly.
bool mayRead(const TraceReader& reader, const Trace& t) { return reader.All || t.User == reader.User; }
}  // namespace

TracePtr MemoryStore::Get(const std::string& id, const TraceReader& reader) const {
  std::shared_lock lock(mu);
  auto it = traces.find(id);
  // A trace the reader may not see looks the same as a missing one.
  return it == traces.end() || !mayRead(reader, *it->second) ? nullptr : it->second;
}

std::vector<TracePtr> MemoryStore::List(int limit, const TraceReader& reader) const {
  std::shared_lock lock(mu);
  // A negative limit counts as 0 and gives an empty list.
  const size_t want = static_cast<size_t>(std::max(limit, 0));
  std::vector<TracePtr> out;
  out.reserve(std::min(want, order.size()));
  // Walks ids newest first. Traces the reader may not see are skipped and do not count toward the
  // limit.
  for (auto id = order.rbegin(); id != order.rend() && out.size() < want; ++id) {
    auto it = traces.find(*id);
    if (it != traces.end() && mayRead(reader, *it->second)) out.push_back(it->second);
  }
  return out;
}

core::Result<std::optional<core::OrderedJSON>> MemoryStore::Find(const std::string& id, const TraceReader& reader) const {
  TracePtr t = Get(id, reader);
  // A missing or hidden trace is a successful empty result, not an error.
  if (!t) return std::optional<core::OrderedJSON>();
  return std::optional<core::OrderedJSON>(ToJSON(*t));
}

core::Result<core::OrderedJSON> MemoryStore::Recent(int limit, const TraceReader& reader) const {
  return ToJSON(List(limit, reader));
}

// ---- ids and JSON ----

std::string generateID() {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may return fewer bytes than asked or be interrupted; the loop fills until all 16
    // bytes are in and retries on EINTR.
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom: the library's device-backed source still reads the kernel's pool.
      std::random_device rd;
      for (; got < sizeof buf; ++got) buf[got] = static_cast<unsigned char>(rd());
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof buf; ++i) {
    // Each byte becomes two hex digits, high nibble first: 0xA7 gives "a7".
    out[2 * i] = hex[buf[i] >> 4];
    out[2 * i + 1] = hex[buf[i] & 0x0f];
  }
  return out;
}

std::string FormatTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder.
  // Borrowing one second keeps frac in [0, 1e9): -1,500,000,000 ns becomes secs -2 and frac
  // 500,000,000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // localtime_r also sets tm_gmtoff, which gives the offset written below.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is padded to nine digits and then trailing zeros are stripped: 120,000,000
    // becomes ".12".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -19,800 s is written as "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

std::optional<int64_t> usageCount(const core::JSON& usage, const char* key) {
  auto it = usage.find(key);
  // Only integer JSON numbers count; a missing key, a float or a string gives nothing.
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

void addTo(std::optional<int64_t>& sum, std::optional<int64_t> n) {
  // The sum stays empty until some span reports the field, so an absent cache count differs from
  // zero.
  if (n) sum = sum.value_or(0) + *n;
}

// The span's metadata with its usage entries merged in.
core::JSON metadataWithUsage(const Span& s) {
  if (!s.Usage.is_object() || s.Usage.empty()) return s.Metadata;
  core::JSON out = s.Metadata.is_object() ? s.Metadata : core::JSON::object();
  // Usage keys overwrite metadata keys of the same name.
  for (auto it = s.Usage.begin(); it != s.Usage.end(); ++it) out[it.key()] = it.value();
  return out;
}

core::OrderedJSON usageJSON(const UsageTotal& u) {
  core::OrderedJSON j = core::OrderedJSON::object();
  j["input_tokens"] = u.InputTokens;
  j["output_tokens"] = u.OutputTokens;
  if (u.CacheReadTokens) j["cache_read_tokens"] = *u.CacheReadTokens;
  if (u.CacheCreationTokens) j["cache_creation_tokens"] = *u.CacheCreationTokens;
  return j;
}

}  // namespace

std::optional<UsageTotal> SumUsage(const std::vector<Span>& spans) {
  std::optional<UsageTotal> total;
  bool allPriced = true;
  double cost = 0;
  for (const Span& s : spans) {
    // Detail spans are skipped because their call's span already counts them.
    if (s.Detail || !s.Usage.is_object()) continue;
    std::optional<int64_t> in = usageCount(s.Usage, "input_tokens"), out = usageCount(s.Usage, "output_tokens");
    // A span with neither token count is ignored, pricing included.
    if (!in && !out) continue;
    if (!total) total.emplace();
    total->InputTokens += in.value_or(0);
    total->OutputTokens += out.value_or(0);
    addTo(total->CacheReadTokens, usageCount(s.Usage, "cache_read_tokens"));
    addTo(total->CacheCreationTokens, usageCount(s.Usage, "cache_creation_tokens"));
    auto price = s.Usage.find("cost_usd");
    // Any counted span without a numeric cost_usd leaves CostUSD empty. For example, spans costing
    // 0.01 and nothing give no cost at all.
    if (price != s.Usage.end() && price->is_number()) cost += price->get<double>();
    else allPriced = false;
  }
  // A total over only some of the calls would understate the run's cost: leave it out.
  if (total && allPriced) total->CostUSD = cost;
  return total;
}

core::OrderedJSON ToJSON(const Span& s, bool showUsage) {
  core::OrderedJSON j = core::OrderedJSON::object();
  j["name"] = s.Name;
  j["start_time"] = FormatTime(s.StartTime);
  j["end_time"] = FormatTime(s.EndTime);
  j["duration_ms"] = s.DurationMs;
  core::JSON metadata = showUsage ? metadataWithUsage(s) : s.Metadata;
  if (!emptyValue(metadata)) j["metadata"] = core::OrderedJSON(metadata);
  return j;
}

core::OrderedJSON ToJSON(const Trace& t) {
  core::OrderedJSON j = core::OrderedJSON::object();
  j["trace_id"] = t.TraceID;
  j["agent_id"] = t.AgentID;
  j["thread_id"] = t.ThreadID;
  j["model"] = t.Model;
  j["method"] = t.Method;
  j["start_time"] = FormatTime(t.StartTime);
  j["end_time"] = FormatTime(t.EndTime);
  j["duration_ms"] = t.DurationMs;
  // One snapshot feeds both the span list and the totals, so the two agree even while spans are
  // still being filed.
  const std::vector<Span> all = t.Spans();
  core::OrderedJSON spans = core::OrderedJSON::array();
  for (const Span& s : all)
    if (t.ShowUsage || !s.Detail) spans.push_back(ToJSON(s, t.ShowUsage));
  j["spans"] = std::move(spans);
  if (!emptyValue(t.Input)) j["input"] = core::OrderedJSON(t.Input);
  if (!emptyValue(t.Output)) j["output"] = core::OrderedJSON(t.Output);
  if (!t.Error.empty()) j["error"] = t.Error;
  if (t.ShowUsage) {
    if (std::optional<UsageTotal> usage = SumUsage(all)) {
      j["usage"] = usageJSON(*usage);
      if (usage->CostUSD) j["cost_usd"] = *usage->CostUSD;
    }
  }
  return j;
}

core::OrderedJSON ToJSON(const std::vector<TracePtr>& traces) {
  core::OrderedJSON arr = core::OrderedJSON::array();
  for (const TracePtr& t : traces)
    if (t) arr.push_back(ToJSON(*t));
  return arr;
}

}  // namespace tracing
