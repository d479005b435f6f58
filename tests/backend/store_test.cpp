/*
 * Tests the store that keeps one backend per pair of agent and user, using a fake backend that
 * counts the releases the store asks for. Set stores or replaces a backend without releasing the
 * old one. Remove releases the stored backend once and forgets it. Several tests run removals,
 * sets and lookups on many threads at once. The fake's entered promise and gate future let a test
 * learn that a release has begun and hold it open, so it can act while the store is inside
 * Release.
 */
#include "backend/store.h"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_test_support.h"

namespace backend {
namespace {

// A backend that counts the releases the store asks of it; a gate can hold a release
// open so a test can act while it is under way.
class FakeBackend : public backend::Backend {
 public:
  std::string ContainerError() override { return ""; }
  std::string ContainerStatus() override { return "launched"; }
  std::vector<backend::FileDownloadResponse> DownloadFiles(const core::Context&,
                                                           const std::vector<std::string>&) override {
    return {};
  }
  backend::ExecuteResponse Execute(const core::Context&, const std::string&) override { return {}; }
  std::string ID() override { return "fake"; }
  core::Result<std::string> ResolvePath(const std::string& path) override { return path; }
  std::vector<backend::FileUploadResponse> UploadFiles(const core::Context&,
                                                       const std::vector<backend::FileUpload>&) override {
    return {};
  }
  std::string Workdir() override { return "/w"; }

  // The release is counted first, then announced through entered, then held on gate. A test
  // waiting on entered therefore knows the count is already 1 and the store is inside Release. It
  // stays there until the test sets the promise behind gate; without that, the releasing thread
  // never returns.
  void Release() override {
    releases++;
    if (entered) entered->set_value();
    if (gate) gate->wait();
  }

  // This is atomic because concurrent tests release from several threads while the test thread
  // reads the count.
  std::atomic<int> releases{0};
  // Both pointers are null by default, so a plain fake only counts. They point at test-owned
  // objects, which must outlive every Release call. A second set_value on the same promise throws,
  // so a fake with entered set must be released at most once.
  std::promise<void>* entered = nullptr;
  std::shared_future<void>* gate = nullptr;
};

std::shared_ptr<FakeBackend> fake() { return std::make_shared<FakeBackend>(); }

TEST(BackendStore, BackendsBelongToOnePairOfAgentAndUser) {
  auto store = NewBackendStore();
  auto alice = fake();
  store->Set("coder", "alice", alice);
  EXPECT_EQ(store->Get("coder", "alice"), alice);
  EXPECT_EQ(store->Get("coder", "bob"), nullptr);
  EXPECT_EQ(store->Get("writer", "alice"), nullptr);

  // Parts that contain the separator never meet another pair's backend.
  store->Set("a:b", "c", fake());
  // Joined with a colon, both pairs would read "a:b:c". This lookup shows the store keeps the two
  // pairs apart.
  EXPECT_EQ(store->Get("a", "b:c"), nullptr);
  EXPECT_NE(store->Get("a:b", "c"), nullptr);
}

TEST(BackendStore, SetReplacesWithoutReleasingTheOldBackend) {
  auto store = NewBackendStore();
  auto old = fake(), replacement = fake();
  store->Set("coder", "alice", old);
  store->Set("coder", "alice", replacement);
  EXPECT_EQ(store->Get("coder", "alice"), replacement);
  // Replacing leaves the old backend unreleased and still running, so stopping it is up to whoever
  // holds it.
  EXPECT_EQ(old->releases, 0);
  EXPECT_EQ(replacement->releases, 0);
}

TEST(BackendStore, RemoveReleasesOnceAndForgets) {
  auto store = NewBackendStore();
  auto b = fake(), other = fake();
  store->Set("coder", "alice", b);
  store->Set("coder", "bob", other);

  store->Remove("coder", "alice");
  EXPECT_EQ(b->releases, 1);
  EXPECT_EQ(store->Get("coder", "alice"), nullptr);
  EXPECT_EQ(store->Get("coder", "bob"), other);

  store->Remove("coder", "alice");  // nothing stored: nothing happens
  store->Remove("nobody", "nobody");
  EXPECT_EQ(b->releases, 1);
  EXPECT_EQ(other->releases, 0);
}

TEST(BackendStore, ConcurrentRemovesReleaseTheBackendExactlyOnce) {
  auto store = NewBackendStore();
  for (int round = 0; round < 50; round++) {
    auto b = fake();
    store->Set("coder", "alice", b);
    // The latch lets all eight threads begin Remove together, so their calls overlap. Fifty rounds
    // repeat the race, and each ASSERT stops at the first failing round and names it.
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        store->Remove("coder", "alice");
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(b->releases, 1) << "round " << round;
    ASSERT_EQ(store->Get("coder", "alice"), nullptr);
  }
}

// A switch removes the old backend and stores a new one for the same pair; the new one
// must never be dropped by the removal still under way.
TEST(BackendStore, SetDuringARemovalLandsAfterIt) {
  auto store = NewBackendStore();
  auto old = fake(), replacement = fake();
  std::promise<void> entered, open;
  std::shared_future<void> gate = open.get_future().share();
  old->entered = &entered;
  old->gate = &gate;
  store->Set("coder", "alice", old);

  std::thread remover([&] { store->Remove("coder", "alice"); });
  // Waiting for entered ensures the removal is inside Release before the setter starts, so the Set
  // overlaps the release.
  entered.get_future().wait();
  std::thread setter([&] { store->Set("coder", "alice", replacement); });
  // The gate opens only after the setter has started. Whichever order the two threads then finish
  // in, the replacement must be stored and unreleased.
  open.set_value();
  remover.join();
  setter.join();

  EXPECT_EQ(store->Get("coder", "alice"), replacement);
  EXPECT_EQ(replacement->releases, 0);
}

// A release can take seconds (a container removal): lookups, of the pair itself and of
// others, answer meanwhile.
TEST(BackendStore, LookupsDoNotWaitForARelease) {
  auto store = NewBackendStore();
  auto b = fake(), other = fake();
  std::promise<void> entered, open;
  std::shared_future<void> gate = open.get_future().share();
  b->entered = &entered;
  b->gate = &gate;
  store->Set("coder", "alice", b);
  store->Set("coder", "bob", other);

  std::thread remover([&] { store->Remove("coder", "alice"); });
  entered.get_future().wait();
  // With capacity 1, the reader's single TrySend never blocks.
  core::Channel<bool> answered(1);
  std::thread reader([&] {
    // Both lookups run while the release is held: alice must already read as missing, and bob must
    // be untouched.
    answered.TrySend(store->Get("coder", "bob") == other && store->Get("coder", "alice") == nullptr);
  });
  // An empty result means no answer came within receiveWithin's wait while the gate was still
  // closed, which would show that a lookup blocks on the release.
  auto got = backend_test::receiveWithin(answered);
  // The gate must open before the joins, or the remover never returns and the join hangs.
  open.set_value();
  reader.join();
  remover.join();
  ASSERT_TRUE(got.has_value()) << "a lookup waited for the release";
  EXPECT_TRUE(*got);
  EXPECT_EQ(b->releases, 1);
}

TEST(BackendStore, SafeUnderMixedConcurrentUse) {
  auto store = NewBackendStore();
  constexpr int kThreads = 6, kOps = 2000;
  std::mutex madeMu;
  std::vector<std::shared_ptr<FakeBackend>> made;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kOps; i++) {
        // There are only four users, u0 to u3, so the threads keep hitting the same keys.
        std::string user = fmt::format("u{}", (i + t) % 4);
        // This picks the operation. For t=0: i=1 gives 7%3=1, a Get; i=2 gives 14%3=2, a Remove;
        // i=3 gives 21%3=0, a Set.
        switch ((i * 7 + t) % 3) {
          case 0: {
            auto b = fake();
            {
              std::lock_guard lock(madeMu);
              // made keeps every backend alive so their release counts can be checked after the
              // threads end. madeMu guards the shared vector.
              made.push_back(b);
            }
            store->Set("agent", user, b);
            break;
          }
          case 1:
            if (auto b = store->Get("agent", user)) {
              // The call is made on a backend another thread may be removing at that moment. The
              // shared_ptr returned by Get keeps it alive.
              EXPECT_EQ(b->Workdir(), "/w");
            }
            break;
          default: store->Remove("agent", user);
        }
      }
    });
  for (auto& t : threads) t.join();
  // The final removals release whatever is still stored, so every backend ends up either replaced
  // or released.
  for (int u = 0; u < 4; u++) store->Remove("agent", fmt::format("u{}", u));
  for (int u = 0; u < 4; u++) EXPECT_EQ(store->Get("agent", fmt::format("u{}", u)), nullptr);
  // A backend is either replaced (left running) or removed (released once), never twice.
  for (const auto& b : made) ASSERT_LE(b->releases.load(), 1);
}

}  // namespace
}  // namespace backend
