// The SQLite stores under concurrent writers, as a run's end stores them: saves per
// second of a fresh thread (new key each time) and of a trace, from 1 to 16 threads at
// once, where writes made together share commits.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "storage/database.h"

namespace {

// One file for all threads of a benchmark run, removed when the last one is done.
struct Shared {
  std::filesystem::path dir;
  storage::Stores stores;
};
Shared* shared = nullptr;
std::atomic<int> counter{0};

void setUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  shared = new Shared;
  shared->dir = std::filesystem::temp_directory_path() / ("varnd-store-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(shared->dir);
  storage::Location where;
  where.Type = storage::Location::Kind::SQLite;
  where.Path = (shared->dir / "bench.db").string();
  auto stores = storage::OpenStores(where);
  if (!stores) std::abort();
  shared->stores = std::move(*stores);
}

void tearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  const auto dir = shared->dir;
  delete shared;
  shared = nullptr;
  std::filesystem::remove_all(dir);
}

void BM_SaveNewThread(benchmark::State& state) {
  auto& threads = *shared->stores.Threads;
  const std::string user = "u" + std::to_string(state.thread_index());
  for (auto _ : state) {
    agent::ThreadKey key{user, "t" + std::to_string(counter++)};
    auto s = agent::NewThreadState(key);
    s->Messages.Human("What is 2+2?");
    s->Messages.push_back(agent::AI("The answer is 4.", {}));
    if (!threads.Save(core::Context::Background(), key, s)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveNewThread)->Setup(setUp)->Teardown(tearDown)->ThreadRange(1, 16)->UseRealTime();

void BM_PutTrace(benchmark::State& state) {
  auto& traces = *shared->stores.Traces;
  for (auto _ : state) {
    auto t = tracing::NewTrace("bench", "thread", "openai:bench", "invoke", 1);
    t->User = "u";
    t->StartSpan("llm.call")->Set("model", "bench").End();
    t->Finish();
    traces.Put(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutTrace)->Setup(setUp)->Teardown(tearDown)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
