// The OTLP exporter's queue and its sending thread.

#include "tracing/exporter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "tracing/otlp.h"

namespace tracing {

namespace {

// How much of a collector's reply is read (so the connection can be reused).
constexpr size_t kMaxReplyBytes = 64 * 1024;

class otlpExporter : public Exporter {
 public:
  explicit otlpExporter(OTLPSettings settings)
      : settings_(std::move(settings)),
        client_(settings_.Client ? *settings_.Client : core::http::DefaultClient()),
        life_(core::WithCancel(core::Context::Background())),
        worker_([this] { run(); }) {}

  ~otlpExporter() override {
    // Nobody waits for a flush any more: whatever is still queued is dropped.
    auto [done, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    (void)Shutdown(done);
  }

  void Export(TracePtr trace) override;
  core::Result<> Shutdown(const core::Context& ctx) override;

 private:
  void run();
  // Sends one batch; counts its spans as exported or dropped.
  bool send(std::vector<core::OrderedJSON> batch);
  core::Result<int> post(const std::string& body);

  const OTLPSettings settings_;
  core::http::Client& client_;
  // Ends when the exporter stops for good; cuts a send in flight short.
  const std::pair<core::Context, core::CancelFunc> life_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<core::OrderedJSON> queue_;
  bool stopping_ = false;
  size_t unsentAtStop_ = 0;  // spans lost after stopping began, set by the worker

  std::mutex joinMu_;  // one Shutdown joins the worker; later ones only report
  bool joined_ = false;
  std::optional<core::Error> shutdownErr_;

  bool failing_ = false;  // the worker's own: logs once per run of failures
  std::thread worker_;    // last: starts when everything above is ready
};

void otlpExporter::Export(TracePtr trace) {
  if (!trace) return;
  std::vector<core::OrderedJSON> spans = OTLPSpans(*trace);
  int64_t dropped = 0;
  bool wakeWorker = false;
  {
    std::lock_guard lock(mu_);
    const bool wasEmpty = queue_.empty();
    for (core::OrderedJSON& s : spans) {
      if (stopping_ || queue_.size() >= settings_.MaxQueuedSpans)
        ++dropped;
      else
        queue_.push_back(std::move(s));
    }
    wakeWorker = (wasEmpty && !queue_.empty()) || queue_.size() >= settings_.MaxBatchSpans;
  }
  if (dropped > 0) metrics::DroppedSpans(dropped);
  if (wakeWorker) wake_.notify_one();
}

void otlpExporter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Idle until the first span comes, then give the batch its delay to fill up.
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    wake_.wait_for(lock, settings_.BatchDelay, [&] { return stopping_ || queue_.size() >= settings_.MaxBatchSpans; });
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    if (life_.first.Done()) break;
    const size_t n = std::min(queue_.size(), std::max<size_t>(settings_.MaxBatchSpans, 1));
    std::vector<core::OrderedJSON> batch(std::make_move_iterator(queue_.begin()),
                                         std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    const bool flushing = stopping_;
    lock.unlock();
    const bool sent = send(std::move(batch));
    lock.lock();
    if (flushing && !sent) unsentAtStop_ += n;
  }
  // Cut short by the shutdown's deadline: the rest is lost.
  if (!queue_.empty()) {
    metrics::DroppedSpans(static_cast<int64_t>(queue_.size()));
    unsentAtStop_ += queue_.size();
    queue_.clear();
  }
}

core::Result<int> otlpExporter::post(const std::string& body) {
  core::http::Request req;
  req.Method = "POST";
  req.URL = settings_.URL;
  req.Headers.push_back({"Content-Type", "application/json"});
  for (const core::http::Header& h : settings_.Headers) req.Headers.push_back(h);
  req.Body = body;
  req.Timeout = settings_.Timeout;
  req.ConnectTimeout = std::min(req.ConnectTimeout, settings_.Timeout);
  auto resp = client_.Do(life_.first, req);
  if (!resp) return core::Fail(resp.error());
  (void)(*resp)->ReadAll(kMaxReplyBytes);
  return (*resp)->Status();
}

bool otlpExporter::send(std::vector<core::OrderedJSON> batch) {
  const auto n = static_cast<int64_t>(batch.size());
  core::Result<int> status = post(core::Dump(OTLPRequestBody(std::move(batch), settings_.ServiceName)));
  if (status && *status >= 200 && *status < 300) {
    metrics::ExportedSpans(n);
    if (failing_) core::Logf("trace export to {} works again", core::RedactURL(settings_.URL));
    failing_ = false;
    return true;
  }
  metrics::DroppedSpans(n);
  if (!failing_)
    core::Warnf("trace export to {} failed, dropping spans until it works: {}", core::RedactURL(settings_.URL),
                status ? "status " + std::to_string(*status) : status.error().Text());
  failing_ = true;
  return false;
}

core::Result<> otlpExporter::Shutdown(const core::Context& ctx) {
  std::lock_guard joinLock(joinMu_);
  if (!joined_) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    {
      // The caller's deadline also ends a send in flight.
      core::DoneCallback cut = ctx.OnDone([this] { life_.second(); });
      worker_.join();
    }
    life_.second();
    joined_ = true;
    std::lock_guard lock(mu_);
    if (unsentAtStop_ > 0) {
      std::string text = "trace export: " + std::to_string(unsentAtStop_) + " spans not sent";
      shutdownErr_ = ctx.Err() ? core::Errorf("{}: {}", text, *ctx.Err()) : core::Error(text);
    }
  }
  if (shutdownErr_) return core::Fail(*shutdownErr_);
  return {};
}

}  // namespace

std::unique_ptr<Exporter> NewOTLPExporter(OTLPSettings settings) {
  return std::make_unique<otlpExporter>(std::move(settings));
}

}  // namespace tracing
