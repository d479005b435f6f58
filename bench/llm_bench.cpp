// Model client costs: how fast recorded streams are decoded, and the wall time one
// streamed model call takes against a loopback stand-in with and without connection
// reuse.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "llm/anthropic.h"
#include "llm/openai.h"
#include "support/model_standins.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> recordedLines(const std::string& name) {
  fs::path dir = fs::path(__FILE__).parent_path() / "../tests/llm/recordings";
  std::ifstream in(dir / (name + ".sse"), std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

template <class Decoder>
void decodeRecording(benchmark::State& state, const std::string& name) {
  auto lines = recordedLines(name);
  if (lines.empty()) {
    state.SkipWithError("recording not found in tests/llm/recordings");
    return;
  }
  size_t chunks = 0;
  for (auto _ : state) {
    Decoder d([&](llm::StreamChunk c) -> core::Result<> {
      benchmark::DoNotOptimize(c);
      chunks++;
      return {};
    });
    for (const auto& l : lines) {
      auto r = d.Line(l);
      if (!r || *r) break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["chunks/iter"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}

void BM_DecodeOpenAITextStream(benchmark::State& state) {
  decodeRecording<llm::OpenAIStreamDecoder>(state, "openai_text_usage");
}
void BM_DecodeOpenAIToolCallStream(benchmark::State& state) {
  decodeRecording<llm::OpenAIStreamDecoder>(state, "deepseek_reasoner_tool_call");
}
void BM_DecodeAnthropicToolUseStream(benchmark::State& state) {
  decodeRecording<llm::AnthropicStreamDecoder>(state, "anthropic_docs_tool_use");
}
BENCHMARK(BM_DecodeOpenAITextStream);
BENCHMARK(BM_DecodeOpenAIToolCallStream);
BENCHMARK(BM_DecodeAnthropicToolUseStream);

// One streamed call of a short answer. reuse=1 shares the process-wide client and its
// kept-alive connections; reuse=0 gives every call a client of its own, so each opens
// a fresh connection.
void BM_StreamedCallLoopback(benchmark::State& state) {
  bool reuse = state.range(0) == 1;
  testsupport::ModelStandIn svc;
  svc.Enqueue(testsupport::StreamReply(testsupport::OpenAITextStream({"Hello", ", ", "world"})));
  llm::Request req;
  req.Messages = {testsupport::Msg("user", "hi")};
  auto shared = llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m");
  for (auto _ : state) {
    auto client = reuse ? shared : llm::NewOpenAIClient(svc.OpenAIBaseURL(), "k", "m", core::http::NewClient());
    auto run = testsupport::RunStream(*client, req);
    if (!run.result || run.Text() != "Hello, world") {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.counters["connections"] = static_cast<double>(svc.Server().Connections());
}
BENCHMARK(BM_StreamedCallLoopback)->Arg(1)->Arg(0)->ArgName("reuse")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
