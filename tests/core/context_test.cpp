/*
 * Tests core::Context and core::Channel. Contexts form a tree: ending one, by cancel, cause or
 * deadline, ends its descendants, which keep the reason, but not its ancestors. Values are found
 * through derived contexts by key object. OnDone registrations run once on ending, or at once if
 * the context has already ended, and never after the registration is dropped. A Channel is a
 * bounded queue whose Send blocks while it is full, until there is room, the context ends or the
 * channel is closed. Close lets receivers drain what is queued before Receive returns nullopt.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/task.h"

using namespace std::chrono_literals;
using core::Context;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenWithReasonButNotParent) {
  auto [parent, cancelParent] = core::WithCancel(Context::Background());
  auto [child, cancelChild] = core::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = core::WithTimeout(child, 1h);

  // Cancelling the middle context ends it and the grandchild below it. The parent is left running.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(core::Canceled()));

  // A child made from an ended parent is ended at once, with the parent's reason.
  auto [late, cancelLate] = core::WithCancel(child);
  EXPECT_TRUE(late.Done());
  cancelParent();
  cancelGrandchild();
  cancelLate();
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), 20ms);
  // Wait with no limit returns only once the context has ended.
  ctx.Wait();  // returns only because the deadline passed
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(core::DeadlineExceeded()));
  // A child inherits the earlier deadline.
  auto [child, cancelChild] = core::WithTimeout(ctx, 1h);
  // The child asks for an hour, but its parent ends sooner, so it keeps the parent's deadline and
  // has already ended.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.Err()->Is(core::DeadlineExceeded()));
  cancel();
  cancelChild();
}

TEST(Context, CancelCauseAndWaitTimeout) {
  auto [ctx, cancel] = core::WithCancelCause(Context::Background());
  // Wait with a limit returns false if the context is still running when the limit runs out, and
  // true once it has ended.
  EXPECT_FALSE(ctx.Wait(1ms));
  // The error given to a cause-cancel becomes the context's Err.
  cancel(core::Error("client went away"));
  EXPECT_TRUE(ctx.Wait(1h));
  EXPECT_EQ(ctx.Err()->Text(), "client went away");
}

TEST(Context, ValuesAreFoundThroughDerivedContextsByTheirOwnKey) {
  // Two keys of the same type are still distinct keys. They are static so they outlive every
  // context that uses them.
  static const core::ContextKey<std::string> nameKey;
  static const core::ContextKey<std::string> otherKey;
  Context withName = Context::Background().WithValue(nameKey, std::string("alice"));
  auto [child, cancel] = core::WithCancel(withName);
  Context deeper = child.WithValue(otherKey, std::string("x"));
  ASSERT_NE(deeper.Value(nameKey), nullptr);
  EXPECT_EQ(*deeper.Value(nameKey), "alice");
  EXPECT_EQ(*deeper.Value(otherKey), "x");
  EXPECT_EQ(withName.Value(otherKey), nullptr);
  cancel();
  EXPECT_TRUE(deeper.Done());  // value contexts end with their cancellable ancestor
}

TEST(Context, OnDoneRunsOnceAndNotAfterRelease) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  int fired = 0, released = 0;
  // The callback stays registered while keep lives. Destroying a registration before the cancel
  // means its callback never runs.
  auto keep = ctx.OnDone([&] { ++fired; });
  {
    auto dropped = ctx.OnDone([&] { ++released; });
  }
  cancel();
  // A second cancel does nothing: fired stays 1.
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(released, 0);
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, ManyThreadsCancellingAndDerivingAtOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = core::WithCancel(Context::Background());
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i) {
      // Each thread copies root. Odd threads cancel their own child first, and even ones end only
      // when root does. The cancel after Wait does nothing more.
      threads.emplace_back([&, i, root = root] {
        auto [c, cancel] = core::WithTimeout(root, 1h);
        if (i % 2) cancel();
        c.Wait();
        ended.fetch_add(1);
        cancel();
      });
    }
    cancelRoot();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 8);
  }
}

TEST(Channel, SendBlocksWhileFullUntilRoomOrCancel) {
  core::Channel<int> ch(1);
  auto bg = Context::Background();
  ASSERT_TRUE(ch.Send(bg, 1));
  // The channel is full after one send, so TrySend fails at once instead of blocking.
  EXPECT_FALSE(ch.TrySend(2));

  auto [ctx, cancel] = core::WithCancel(bg);
  auto blocked = std::async(std::launch::async, [&, ctx = ctx] { return ch.Send(ctx, 3); });
  // The Send is still waiting after 20ms while the channel stays full, until the cancel ends it
  // with the context's error.
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  cancel();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");

  auto waiting = std::async(std::launch::async, [&] { return ch.Send(bg, 4); });
  // Receive frees the slot, so the waiting Send of 4 goes through. Items come out in the order
  // they were sent.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(ch.Receive(), 4);
}

TEST(Channel, CloseDrainsThenEndsAndRefusesSends) {
  core::Channel<std::string> ch(4);
  auto bg = Context::Background();
  ASSERT_TRUE(ch.Send(bg, "a"));
  ASSERT_TRUE(ch.Send(bg, "b"));
  ch.Close();
  // A second Close is harmless. Afterwards sends fail, but "a" and "b" can still be received
  // before nullopt.
  ch.Close();
  EXPECT_FALSE(ch.Send(bg, "c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, ReceiveWithContextGivesUpWhenItEnds) {
  core::Channel<int> ch(1);
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  auto r = std::async(std::launch::async, [&, ctx = ctx] { return ch.Receive(ctx); });
  cancel();
  // Cancelling the context makes the waiting Receive give up with nullopt, since nothing was sent.
  EXPECT_EQ(r.get(), std::nullopt);
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  core::Channel<int> ch(8);
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<int> done{0};
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_TRUE(core::Go([&, p] {
      // The send result is discarded because the channel is closed only after every producer has
      // sent all its values.
      for (int i = 0; i < kEach; ++i) (void)ch.Send(Context::Background(), p * kEach + i);
      // fetch_add returns the count before adding, so adding 1 equals kProducers only for the last
      // producer to finish. That producer closes the channel and ends the receive loop.
      if (done.fetch_add(1) + 1 == kProducers) ch.Close();
    }));
  }
  long sum = 0;
  int count = 0;
  while (auto v = ch.Receive()) {
    sum += *v;
    ++count;
  }
  constexpr long n = kProducers * kEach;
  EXPECT_EQ(count, n);
  // The values 0 to n-1 each arrive once: n = 8000 gives 8000 × 7999 / 2 = 31996000.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}
