// The promise of a done-callback registration: once its reset has returned, the callback
// has finished or will never run, so whatever it touches may be freed right after.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

using core::Context;
using core::DoneCallback;

namespace {

// A flag one thread sets and others wait for.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The cancel is busy in an earlier callback when the later one's registration is reset:
// the later one must not run afterwards.
TEST(DoneCallback, ResetBeforeItsTurnMeansItNeverRuns) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  Signal firstRunning, secondReset;
  auto memory = std::make_unique<int>(0);
  std::atomic<bool> freed{false};
  std::atomic<int> runsAfterReset{0};
  DoneCallback first = ctx.OnDone([&] {
    firstRunning.Set();
    secondReset.Wait();
  });
  DoneCallback second = ctx.OnDone([&, p = memory.get()] {
    if (freed) ++runsAfterReset;
    ++*p;
  });
  std::thread canceller(cancel);
  firstRunning.Wait();
  second = DoneCallback();
  freed = true;
  memory.reset();
  secondReset.Set();
  canceller.join();
  EXPECT_EQ(runsAfterReset, 0);
}

// A reset while the callback runs on another thread returns only after it has finished.
TEST(DoneCallback, ResetWhileItRunsWaitsForIt) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  Signal running, letGo, finished, resetting;
  DoneCallback reg = ctx.OnDone([&] {
    running.Set();
    letGo.Wait();
    finished.Set();
  });
  std::thread canceller(cancel);
  running.Wait();
  bool finishedWhenResetReturned = false;
  std::thread resetter([&] {
    resetting.Set();
    reg = DoneCallback();
    finishedWhenResetReturned = finished.IsSet();
  });
  resetting.Wait();
  letGo.Set();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenResetReturned);
}

// Cancels race resets of every registration, each followed at once by freeing what its
// callback writes to. A callback that runs after its reset returned is counted, and under
// the sanitizers its write to freed memory is reported.
TEST(DoneCallback, CancelRacingResetsNeverRunsAResetCallback) {
  constexpr int kIterations = 2000;
  constexpr int kCallbacks = 8;
  std::atomic<int> runsAfterReset{0};
  for (int iter = 0; iter < kIterations; ++iter) {
    auto [ctx, cancel] = core::WithCancel(Context::Background());
    std::array<std::atomic<bool>, kCallbacks> freed{};  // outlives the memory it stands for
    std::vector<std::unique_ptr<std::array<int, 64>>> memory;
    std::vector<DoneCallback> regs;
    for (int i = 0; i < kCallbacks; ++i) {
      memory.push_back(std::make_unique<std::array<int, 64>>());
      regs.push_back(ctx.OnDone([&freed, &runsAfterReset, i, p = memory.back().get()] {
        if (freed[i]) ++runsAfterReset;
        for (int& x : *p) ++x;
      }));
    }
    std::latch start(2);
    std::thread canceller([&, cancel = cancel] {
      start.arrive_and_wait();
      cancel();
    });
    start.arrive_and_wait();
    // Last registered first: those are the ones a running cancel has not reached yet.
    for (int i = kCallbacks - 1; i >= 0; --i) {
      regs[i] = DoneCallback();
      freed[i] = true;
      memory[i].reset();
    }
    canceller.join();
  }
  EXPECT_EQ(runsAfterReset, 0);
}

}  // namespace
