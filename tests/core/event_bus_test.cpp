#include "core/event_bus.h"

#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/context.h"

namespace core {
namespace {

std::vector<std::string> drain(const NoticeQueue& q) {
  std::vector<std::string> out;
  while (auto v = q->TryReceive()) out.push_back(*v);
  return out;
}

TEST(EventBus, EveryQueueGetsEveryNoticeInOrder) {
  auto bus = NewEventBus();
  auto a = bus->Subscribe(), b = bus->Subscribe();
  bus->Broadcast("container_status:alice");
  bus->Broadcast("reload");
  std::vector<std::string> want{"container_status:alice", "reload"};
  EXPECT_EQ(drain(a), want);
  EXPECT_EQ(drain(b), want);
}

TEST(EventBus, AFullQueueMissesNoticesWithoutHoldingUpOthers) {
  auto bus = NewEventBus();
  auto slow = bus->Subscribe(), fast = bus->Subscribe();
  for (int i = 0; i < 17; i++) {
    bus->Broadcast(fmt::format("n{}", i));  // never blocks, though slow reads nothing
    ASSERT_EQ(drain(fast), std::vector<std::string>{fmt::format("n{}", i)});
  }
  auto got = drain(slow);
  ASSERT_EQ(got.size(), EventBus::QueueSize);
  EXPECT_EQ(got.front(), "n0");
  EXPECT_EQ(got.back(), "n15");

  // Room again: the slow queue hears later notices.
  bus->Broadcast("later");
  EXPECT_EQ(drain(slow), std::vector<std::string>{"later"});
}

TEST(EventBus, AnUnsubscribedQueueHearsNothingFurtherAndStaysOpen) {
  auto bus = NewEventBus();
  auto gone = bus->Subscribe(), stays = bus->Subscribe();
  bus->Broadcast("before");
  bus->Unsubscribe(gone);
  bus->Unsubscribe(gone);  // twice is harmless
  bus->Broadcast("after");
  EXPECT_EQ(drain(gone), std::vector<std::string>{"before"});
  EXPECT_FALSE(gone->Closed());
  EXPECT_EQ(drain(stays), (std::vector<std::string>{"before", "after"}));
}

// Readers block on their queues while publishers broadcast: each reader sees every
// publisher's notices in publishing order (gaps allowed where it fell behind), and a
// reader that never reads holds nobody up.
TEST(EventBus, ManySubscribersWithConcurrentPublishers) {
  auto bus = NewEventBus();
  constexpr int kReaders = 8, kPublishers = 3, kNotices = 300;
  auto stuck = bus->Subscribe();  // never read
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());

  std::latch subscribed(kReaders);
  std::vector<std::map<std::string, int>> lastSeen(kReaders);
  std::vector<int> counts(kReaders, 0);
  std::atomic<bool> orderBroken{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back([&, r, ctx = ctx] {
      auto q = bus->Subscribe();
      subscribed.count_down();
      while (auto notice = q->Receive(ctx)) {
        if (*notice == "end") break;
        auto parsed = ParseNotice(*notice);  // "p<publisher>:<sequence>"
        int seq = std::stoi(*parsed.User);
        auto [it, fresh] = lastSeen[r].try_emplace(parsed.Name, -1);
        if (seq <= it->second) orderBroken = true;
        it->second = seq;
        counts[r]++;
      }
      bus->Unsubscribe(q);
    });
  subscribed.wait();

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; p++)
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kNotices; i++) bus->Broadcast(fmt::format("p{}:{}", p, i));
    });
  for (auto& t : publishers) t.join();
  EXPECT_EQ(stuck->Size(), EventBus::QueueSize);

  // "end" may itself be dropped for a reader whose queue is full, so readers that miss it
  // are stopped by the context once everything else has been read.
  bus->Broadcast("end");
  cancel();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(orderBroken);
  for (int r = 0; r < kReaders; r++) EXPECT_LE(counts[r], kPublishers * kNotices);
}

// Subscriptions come and go while notices fly: once Unsubscribe returns, the queue's
// contents never change again.
TEST(EventBus, UnsubscribeWhilePublishing) {
  auto bus = NewEventBus();
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; p++)
    publishers.emplace_back([&] {
      while (!stop) bus->Broadcast("tick");
    });

  struct Left {
    NoticeQueue queue;
    size_t size;
  };
  std::vector<std::vector<Left>> left(3);
  std::vector<std::thread> churners;
  for (int c = 0; c < 3; c++)
    churners.emplace_back([&, c] {
      for (int i = 0; i < 200; i++) {
        auto q = bus->Subscribe();
        if (i % 2) q->TryReceive();
        bus->Unsubscribe(q);
        left[c].push_back({q, q->Size()});
      }
    });
  for (auto& t : churners) t.join();
  stop = true;
  for (auto& t : publishers) t.join();
  bus->Broadcast("final");

  for (const auto& per : left)
    for (const auto& l : per) ASSERT_EQ(l.queue->Size(), l.size);
}

TEST(ParseNotice, SplitsAtTheFirstColon) {
  struct Case {
    std::string notice, name;
    std::optional<std::string> user;
  };
  for (const auto& c : std::vector<Case>{
           {"container_status:alice", "container_status", "alice"},
           {"container_status:team:alice", "container_status", "team:alice"},
           {"reload", "reload", std::nullopt},
           {"reload:", "reload", ""},
           {":alice", "", "alice"},
           {"", "", std::nullopt},
       }) {
    auto got = ParseNotice(c.notice);
    EXPECT_EQ(got.Name, c.name) << c.notice;
    EXPECT_EQ(got.User, c.user) << c.notice;
  }
}

}  // namespace
}  // namespace core
