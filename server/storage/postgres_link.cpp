/*
 * Links the server processes over LISTEN/NOTIFY. Open makes a listening connection and an eventfd,
 * then the constructor starts a thread running run(). That thread alone uses conn_: it polls the
 * socket and the eventfd, passes each notification through deliver to the handler, and reconnects
 * with backoff when the socket fails. Publish sends on a pooled connection. The destructor stops
 * the thread through the eventfd.
 */
#include "storage/postgres_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "core/log.h"

namespace storage {
namespace {

// A publish does not hold up its caller for long: it is best effort.
constexpr auto kPublishWait = std::chrono::seconds(2);

// Each topic has a channel of its own.
constexpr std::pair<core::PeerLink::Topic, const char*> kChannels[] = {
    {core::PeerLink::Topic::Changes, kPeerChangesChannel},
    {core::PeerLink::Topic::Notices, kPeerNoticesChannel},
    {core::PeerLink::Topic::Runs, kPeerRunsChannel},
};

// A topic missing from kChannels falls back to the notices channel.
const char* channelOf(core::PeerLink::Topic topic) {
  for (const auto& [t, channel] : kChannels)
    if (t == topic) return channel;
  return kPeerNoticesChannel;
}

// An unknown channel gives nullopt, so deliver drops the message.
std::optional<core::PeerLink::Topic> topicOf(const std::string& channel) {
  for (const auto& [topic, c] : kChannels)
    if (channel == c) return topic;
  return std::nullopt;
}

}  // namespace

std::string PeerMessage(const std::string& token, const std::string& payload) { return token + " " + payload; }

core::Result<PGconnPtr> PostgresPeerLink::listen(const std::string& url) {
  auto conn = PGConnect(url);
  if (!conn) return conn;
  // One LISTEN per channel. On any failure the connection is dropped and PQfinish closes it.
  for (const auto& [topic, channel] : kChannels)
    if (auto r = PGExec(conn->get(), std::string("LISTEN ") + channel); !r) return core::Fail(r.error());
  return conn;
}

core::Result<std::shared_ptr<PostgresPeerLink>> PostgresPeerLink::Open(std::shared_ptr<PostgresPool> pool,
                                                                        std::string token) {
  auto conn = listen(pool->URL());
  if (!conn) return core::Fail(core::Errorf("listening for other processes: {}", conn.error()));
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return core::Fail("listening for other processes: no eventfd");
  return std::shared_ptr<PostgresPeerLink>(new PostgresPeerLink(std::move(pool), std::move(token), std::move(*conn), fd));
}

// thread_ is the last member, so every other field is set before run() starts.
PostgresPeerLink::PostgresPeerLink(std::shared_ptr<PostgresPool> pool, std::string token, PGconnPtr conn, int stopFd)
    : pool_(std::move(pool)), token_(std::move(token)), conn_(std::move(conn)), stopFd_(stopFd), thread_([this] { run(); }) {}

PostgresPeerLink::~PostgresPeerLink() {
  // The write makes the eventfd readable and wakes poll. The join comes before close, so the
  // thread never polls a closed descriptor.
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
}

void PostgresPeerLink::OnMessage(Handler handler) {
  std::lock_guard lock(handlerMu);
  handler_ = std::move(handler);
}

void PostgresPeerLink::Publish(Topic topic, const std::string& payload) {
  // Only the wait for a connection is bounded, and cancel ends it. A failed send is logged and not
  // retried.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPublishWait);
  auto conn = pool_->Acquire(ctx);
  cancel();
  auto sent = conn ? conn->Query("SELECT pg_notify($1, $2)", {channelOf(topic), PeerMessage(token_, payload)})
                   : core::Result<PGResult>(core::Fail(conn.error()));
  if (!sent) core::Warnf("telling the other processes ({}): {}", channelOf(topic), sent.error().Text());
}

void PostgresPeerLink::deliver(const std::string& channel, const std::string& message) {
  const auto space = message.find(' ');
  // The split is at the first space. "p1 42" from a token other than "p1" reaches the handler as
  // "42".
  if (space == std::string::npos || message.compare(0, space, token_) == 0) return;  // not ours to read, or our own
  const auto topic = topicOf(channel);
  if (!topic) return;
  std::lock_guard lock(handlerMu);
  // The call runs under handlerMu, so an OnMessage waits until the call returns.
  if (handler_) handler_(*topic, message.substr(space + 1));
}

bool PostgresPeerLink::waitReadable() {
  pollfd fds[2] = {{stopFd_, POLLIN, 0}, {PQsocket(conn_.get()), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0)
    if (errno != EINTR) return false;
  // A stop request wins, even when the socket is also readable.
  return !(fds[0].revents & POLLIN);
}

void PostgresPeerLink::run() {
  // Retry pauses go 100, 200, 400 … 3200 ms, then stay at 5000.
  auto pause = std::chrono::milliseconds(100);
  while (true) {
    if (!conn_) {
      // Dropped: connect again, pausing longer each failed try, until stopped.
      pollfd stop{stopFd_, POLLIN, 0};
      // The timed poll both sleeps and checks for a stop.
      if (::poll(&stop, 1, static_cast<int>(pause.count())) > 0) return;
      auto again = listen(pool_->URL());
      if (!again) {
        pause = std::min(pause * 2, std::chrono::milliseconds(5000));
        continue;
      }
      conn_ = std::move(*again);
      pause = std::chrono::milliseconds(100);
      core::Logf("listening for other processes again");
      // What was published meanwhile is lost; the change log has it all.
      std::lock_guard lock(handlerMu);
      // An empty Changes payload tells the handler to reread the change log.
      if (handler_) handler_(Topic::Changes, "");
      continue;
    }
    if (!waitReadable()) return;
    // Reads whatever the server sent. A failure clears conn_, and the next pass reconnects.
    if (!PQconsumeInput(conn_.get()) || PQstatus(conn_.get()) != CONNECTION_OK) {
      core::Warnf("the link to other processes dropped: {}", PGErrorText(conn_.get()));
      conn_.reset();
      continue;
    }
    // Drains every queued notification, copying its strings before PQfreemem.
    while (PGnotify* n = PQnotifies(conn_.get())) {
      const std::string channel = n->relname, message = n->extra;
      PQfreemem(n);
      deliver(channel, message);
    }
  }
}

}  // namespace storage
