#include "llm/call_policy.h"

#include <optional>

#include "core/trace_recorder.h"
#include "llm/retry_delay.h"
#include "metrics/metrics.h"

namespace llm {

namespace {

using core::Clock;

// One model a call may go to.
struct Tried {
  const std::string& provider;
  const std::string& model;
  ProviderClient& client;
};

// The measurements of one try, and its detail span when tries are recorded.
class TryRecord {
 public:
  TryRecord(const core::Context& ctx, const Tried& target, int attempt, bool recordSpan) : target_(target) {
    if (!recordSpan) return;
    if (auto recorder = core::TraceFromContext(ctx)) {
      span_ = recorder->StartSpan("llm.try");
      span_->MarkDetail();
      span_->Set("provider", target.provider).Set("model", target.model).Set("attempt", attempt);
    }
  }

  // Content is on its way to the consumer; the first time, the time to it is taken.
  void Content() {
    if (!firstContent_) firstContent_ = Clock::now();
  }
  bool SentContent() const { return firstContent_.has_value(); }
  void Usage(const TokenUsage& usage) { usage_ = usage; }

  void Finish(const core::Result<>& result, const TryFailure& failure) {
    auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start_).count(); };
    std::optional<double> ttft;
    if (firstContent_) ttft = since(*firstContent_);
    const char* outcome = result ? "ok" : "error";
    metrics::ModelCall(target_.provider, target_.model, outcome, since(Clock::now()), ttft);
    if (usage_) metrics::ModelTokens(target_.provider, target_.model, usage_->Input, usage_->Output);
    if (!span_) return;
    span_->Set("outcome", outcome);
    if (!result) span_->Set("error", result.error().Text());
    if (failure.Status != 0) span_->Set("status", failure.Status);
    span_->End();
  }

 private:
  const Tried& target_;
  Clock::time_point start_ = Clock::now();
  std::optional<Clock::time_point> firstContent_;
  std::optional<TokenUsage> usage_;
  core::SpanPtr span_;
};

using TryFunc = std::function<core::Result<>(const Tried&, TryFailure&, TryRecord&)>;

bool worthTryingAgain(const TryFailure& failure, const TryRecord& record) {
  if (record.SentContent()) return false;
  return failure.Connection || RetryableStatus(failure.Status);
}

// Each model in turn, each with its tries, until one answers or a failure says that
// trying again is no use.
core::Result<> runTries(const CallPolicy& policy, ProviderClient& primary, const core::Context& ctx,
                        const TryFunc& once) {
  std::vector<Tried> targets{{policy.Provider, policy.Model, primary}};
  for (const auto& f : policy.Fallbacks)
    if (f.Client) targets.push_back({f.Provider, f.Model, *f.Client});
  core::Result<> last;
  for (size_t i = 0; i < targets.size(); i++) {
    const Tried& target = targets[i];
    for (int attempt = 1;; attempt++) {
      TryFailure failure;
      TryRecord record(ctx, target, attempt, policy.RecordsTries());
      last = once(target, failure, record);
      record.Finish(last, failure);
      if (last || !worthTryingAgain(failure, record)) return last;
      const bool spent = attempt > policy.MaxRetries;
      if (spent && i + 1 == targets.size()) return last;
      // A run that ended meanwhile ends the call: with its own error, unless the
      // failure already is that.
      if (auto ended = ctx.Err()) return last.error().Is(*ended) ? last : core::Fail(*ended);
      if (spent) break;  // on to the next model
      if (auto waited = WaitUnlessEnded(ctx, RetryDelay(attempt, failure.RetryAfter, policy.BackoffBase)); !waited)
        return waited;
      metrics::ModelRetry(target.provider);
    }
  }
  return last;
}

}  // namespace

bool RetryableStatus(int status) {
  switch (status) {
    case 429:  // too many requests
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:  // overloaded
      return true;
    default:
      return false;
  }
}

core::Result<Response> CallUnder(const CallPolicy& policy, ProviderClient& primary, const core::Context& ctx,
                                 const Request& req) {
  std::optional<Response> answer;
  auto once = [&](const Tried& t, TryFailure& failure, TryRecord& record) -> core::Result<> {
    auto resp = t.client.CallOnce(ctx, req, &failure);
    if (!resp) return core::Fail(resp.error());
    if (resp->Usage) record.Usage(*resp->Usage);
    resp->Provider = t.provider;
    resp->Model = t.model;
    answer = std::move(*resp);
    return {};
  };
  auto result = runTries(policy, primary, ctx, once);
  if (!result) return core::Fail(result.error());
  return std::move(*answer);
}

core::Result<> StreamUnder(const CallPolicy& policy, ProviderClient& primary, const core::Context& ctx,
                           const Request& req, const EmitChunk& emit) {
  std::vector<StreamChunk> held;
  auto release = [&]() -> core::Result<> {
    std::vector<StreamChunk> chunks;
    chunks.swap(held);
    for (auto& c : chunks)
      if (auto sent = emit(std::move(c)); !sent) return sent;
    return {};
  };
  auto result = runTries(policy, primary, ctx, [&](const Tried& t, TryFailure& failure, TryRecord& record) {
    held.clear();  // what a failed try held back is no part of the answer
    EmitChunk relay = [&](StreamChunk c) -> core::Result<> {
      if (c.Usage) record.Usage(*c.Usage);
      if (c.Done) {
        c.Provider = t.provider;
        c.Model = t.model;
      }
      if (c.Delta.empty() && !c.ToolCall) {
        held.push_back(std::move(c));
        return {};
      }
      record.Content();
      if (auto sent = release(); !sent) return sent;
      return emit(std::move(c));
    };
    return t.client.StreamOnce(ctx, req, relay, &failure);
  });
  // The last try's closing chunks go out whatever its outcome, as a single try's would.
  if (auto sent = release(); !sent && result) return sent;
  return result;
}

}  // namespace llm
