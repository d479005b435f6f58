/*
 * Tests the tool store: registering by name with replacement, removal, and that reads stay
 * coherent while other threads change it. Tools are made by NewHTTPTool with dummy URLs. Only one
 * test calls a tool, against an HTTPTestServer.
 */
#include "tools/tool_store.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_test_server.h"

namespace tools {
namespace {

// Names are compared after sorting, since the order they come back in is not checked.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The default URL is on port 1; these tests never call it.
tools::HTTPToolPtr tool(std::string name, std::string url = "http://127.0.0.1:1") {
  return tools::NewHTTPTool(std::move(name), "d", nullptr, std::move(url));
}

// Registering a second weather replaces the first without adding a name. Remove returns true only
// for the call that actually removed the tool.
TEST(ToolStore, RegisterReplacesByNameAndRemoveSaysWhetherItFoundOne) {
  auto store = NewToolStore();
  EXPECT_TRUE(store->All().empty());
  EXPECT_TRUE(store->Names().empty());

  store->Register(tool("weather", "http://old"));
  store->Register(tool("calculate"));
  auto later = tool("weather", "http://new");
  store->Register(later);
  EXPECT_EQ(sorted(store->Names()), (std::vector<std::string>{"calculate", "weather"}));

  auto all = store->All();
  ASSERT_EQ(all.size(), 2u);
  auto weather = std::find_if(all.begin(), all.end(), [](auto& t) { return t->Name() == "weather"; });
  ASSERT_NE(weather, all.end());
  // The stored tool is the later object itself.
  EXPECT_EQ(*weather, later);

  EXPECT_TRUE(store->Remove("weather"));
  EXPECT_FALSE(store->Remove("weather"));
  EXPECT_FALSE(store->Remove("never"));
  EXPECT_EQ(store->Names(), std::vector<std::string>{"calculate"});
}

// An agent built before a removal keeps its tool, and a call of it still reaches the
// service.
TEST(ToolStore, ARemovedToolStillWorksWhereItIsHeld) {
  testsupport::HTTPTestServer server([](const testsupport::RecordedRequest&, testsupport::Reply& r) {
    r.Send(200, R"({"result":"still here"})", "application/json");
  });
  auto store = NewToolStore();
  store->Register(tool("weather", server.URL()));
  // All() hands out the tool pointers, so removing weather from the store afterwards leaves this
  // one usable.
  auto held = store->All();
  ASSERT_TRUE(store->Remove("weather"));
  ASSERT_EQ(held.size(), 1u);
  auto out = held[0]->Execute(core::Context::Background(), nullptr);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "still here");
}

// Readers always see a consistent table while writers register and remove.
TEST(ToolStore, ReadersSeeConsistentSnapshotsDuringChanges) {
  auto store = NewToolStore();
  store->Register(tool("stable"));
  // Two writers toggle the names t0 to t4 while four readers check every snapshot. stable is
  // registered once and never touched, so it must appear in each snapshot.
  constexpr int kWriters = 2, kReaders = 4, kOps = 1000;
  std::atomic<bool> stop{false};
  // The latch releases all six threads together, so reads overlap writes from the start.
  std::latch start(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kOps; i++) {
        // Writer w starts w names along, so the two writers touch the same names out of step. Even
        // steps register and odd steps remove.
        std::string name = fmt::format("t{}", (i + w) % 5);
        if (i % 2) store->Remove(name);
        else store->Register(tool(name));
      }
    });
  std::atomic<bool> broken{false};
  for (int r = 0; r < kReaders; r++)
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      while (!stop) {
        if (r % 2) {
          auto names = store->Names();
          std::set<std::string> unique(names.begin(), names.end());
          // Odd readers check Names for duplicates and for stable. Even readers do the same over
          // All and also reject null entries.
          if (unique.size() != names.size() || !unique.count("stable")) broken = true;
        } else {
          std::set<std::string> names;
          for (const auto& t : store->All()) {
            if (!t || !names.insert(t->Name()).second) broken = true;
          }
          if (!names.count("stable")) broken = true;
        }
      }
    });
  // Readers run until both writers have finished; then stop is set and the readers are joined.
  for (int i = 0; i < kWriters; i++) threads[i].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); i++) threads[i].join();
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace tools
