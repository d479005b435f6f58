// The run loop against an instant model client: runs per second for a one-call run and
// for a run with two parallel tool calls, and the bytes one stored thread of ten short
// messages keeps alive.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "agent/loop.h"
#include "agent/tool.h"

namespace {

// Answers at once: text, or two tool calls when the last message is from the user.
class InstantModel : public llm::Client {
 public:
  explicit InstantModel(bool withTools) : withTools_(withTools) {}
  core::Result<llm::Response> Call(const core::Context&, const llm::Request&) override { return llm::Response{"ok", {}}; }
  core::Result<> Stream(const core::Context& ctx, const llm::Request& req, llm::ChunkQueue& out) override {
    llm::StreamChunk c;
    if (withTools_ && req.Messages.back().Role == "user") {
      for (const char* id : {"a", "b"}) {
        llm::StreamChunk call;
        call.ToolCall = llm::ToolCallResult{id, "echo", core::JSON{{"x", 1}}};
        (void)out.Send(ctx, std::move(call));
      }
    } else {
      c.Delta = "ok";
      (void)out.Send(ctx, std::move(c));
    }
    out.Close();
    return {};
  }

 private:
  bool withTools_;
};

agent::AgentPtr makeAgent(bool withTools, std::shared_ptr<agent::ThreadStore> store) {
  auto cfg = std::make_shared<agent::AgentConfig>();
  cfg->Model = "bench:model";
  auto echo = agent::NewFuncTool("echo", "echo", core::JSON::object(),
                                 [](const core::Context&, const core::JSON&) -> core::Result<std::string> { return std::string("x"); });
  return std::make_shared<agent::Agent>("bench", cfg, std::make_shared<InstantModel>(withTools),
                                        std::vector<agent::ToolPtr>{echo}, std::vector<agent::HookPtr>{}, store);
}

void runs(benchmark::State& state, bool withTools) {
  auto a = makeAgent(withTools, std::make_shared<agent::MemoryThreadStore>());
  agent::Messages msg = agent::Messages().Human("hello");
  int64_t i = 0;
  for (auto _ : state) {
    // A fresh thread per run, so the thread does not grow over the benchmark.
    auto r = a->Run(core::Context::Background(), msg, agent::ThreadKey{"bench", "t" + std::to_string(i++)});
    if (!r.ok()) state.SkipWithError(r.Err->Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RunOneModelCall(benchmark::State& state) { runs(state, false); }
void BM_RunTwoParallelToolCalls(benchmark::State& state) { runs(state, true); }

void BM_BytesPerStoredThread(benchmark::State& state) {
  constexpr int kThreads = 2000;
  for (auto _ : state) {
    agent::MemoryThreadStore store;
    size_t before = mallinfo2().uordblks;
    for (int t = 0; t < kThreads; ++t) {
      auto s = *store.LoadOrCreate(core::Context::Background(), agent::ThreadKey{"bench", "thread-" + std::to_string(t)});
      for (int m = 0; m < 10; ++m) s->Messages.Human("a short message " + std::to_string(m));
    }
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_thread"] = static_cast<double>(after - before) / kThreads;
  }
}

}  // namespace

BENCHMARK(BM_RunOneModelCall)->UseRealTime();
BENCHMARK(BM_RunTwoParallelToolCalls)->UseRealTime();
BENCHMARK(BM_BytesPerStoredThread)->Iterations(3);

BENCHMARK_MAIN();
