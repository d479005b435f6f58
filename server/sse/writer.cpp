/*
 * Writes server-sent event frames to an HTTP response and flushes after every frame so the client
 * sees each one at once. NewWriter sets the streaming headers and flushes them before it builds
 * the Writer. SendEvent serializes through marshal, which turns an exception into an error result;
 * send then returns that error without writing anything.
 */
#include "sse/writer.h"

#include <fmt/format.h>

#include "metrics/metrics.h"

namespace sse {

Writer::Writer(http::ResponseWriter& w) : w(w) { metrics::EventStreamsOpen(1); }
Writer::~Writer() { metrics::EventStreamsOpen(-1); }

namespace {

// Catches serialization exceptions so that SendEvent returns a failure instead of throwing into
// the handler.
template <class J>
core::Result<std::string> marshal(const J& v) {
  try {
    return core::Dump(v);
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
}

}  // namespace

std::unique_ptr<Writer> NewWriter(http::ResponseWriter& w) {
  // This check runs before any header is set, so a response refused here is left untouched for the
  // caller's own answer.
  if (!w.CanFlush()) return nullptr;
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.Flush();
  return std::make_unique<Writer>(w);
}

core::Result<> Writer::send(std::string_view event, const core::Result<std::string>& data) {
  if (!data) return core::Fail(core::Errorf("marshal SSE data: {}", data.error()));
  w.Write(fmt::format("event: {}\ndata: {}\n\n", event, *data));
  w.Flush();
  return {};
}

core::Result<> Writer::SendEvent(std::string_view event, const core::JSON& data) { return send(event, marshal(data)); }

core::Result<> Writer::SendEvent(std::string_view event, const core::OrderedJSON& data) {
  return send(event, marshal(data));
}

void Writer::SendPrepared(std::optional<int64_t> id, std::string_view event, std::string_view data) {
  if (id) w.Write(fmt::format("id: {}\nevent: {}\ndata: {}\n\n", *id, event, data));
  else w.Write(fmt::format("event: {}\ndata: {}\n\n", event, data));
  w.Flush();
}

void Writer::SendComment(std::string_view text) {
  w.Write(fmt::format(": {}\n\n", text));
  w.Flush();
}

}  // namespace sse

