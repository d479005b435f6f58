// The long-lived stream of background notices (container launches) for the caller.

#include "handlers/handlers.h"
#include "sse/writer.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

void agentHandler::agentEvents(ResponseWriter& w, Request& r) {
  // Subscribed before the headers go out, so a client that has the headers misses
  // nothing published after that.
  core::NoticeQueue queue = deps.EventBus->Subscribe();
  struct unsubscribe {
    core::EventBus& bus;
    core::NoticeQueue& q;
    ~unsubscribe() { bus.Unsubscribe(q); }
  } guard{*deps.EventBus, queue};
  auto sw = sse::NewWriter(w);
  if (!sw) return writeJSONError(w, 500, "streaming not supported");
  const std::string me = user(r);
  const auto keepAlive = std::chrono::milliseconds(eventsKeepAliveMs.load());

  const core::JSON empty = core::JSON::object();
  auto nextTick = core::Clock::now() + keepAlive;
  while (!r.Ctx.Done()) {
    auto [tick, stop] = core::WithDeadline(r.Ctx, nextTick);
    std::optional<std::string> notice = queue->Receive(tick);
    stop();
    if (notice) {
      core::Notice n = core::ParseNotice(*notice);
      if (!n.User || *n.User == me) sw->SendEvent(n.Name, empty);
      continue;
    }
    if (r.Ctx.Done()) break;
    if (core::Clock::now() >= nextTick) {
      sw->SendComment("keep-alive");
      nextTick += keepAlive;
    }
  }
}

}  // namespace handlers
