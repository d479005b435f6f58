// Costs of the local backend: one trivial command, a 100 KB file written and read back
// through the file tools' commands, and the capture of a 10 MB output.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/local.h"
#include "backend/sandbox.h"

namespace {

class Workspace {
 public:
  Workspace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnd-backend-bench-XXXXXX").string();
    // mkdtemp fills in the six X's of the buffer in place and returns it, so base_ holds the path
    // of the directory it just created.
    base_ = ::mkdtemp(tmpl.data());
  }
  ~Workspace() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // directory and everything the benchmark wrote under it go together.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

void BM_ExecuteTrue(benchmark::State& state) {
  Workspace ws;
  auto b = backend::NewLocalBackend(ws.base(), 0, "bench", 0);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto r = b->Execute(ctx, "true");
    if (r.ExitCode != 0) state.SkipWithError(r.Output.c_str());
  }
}

void BM_WriteReadFile100KB(benchmark::State& state) {
  Workspace ws;
  auto b = backend::NewLocalBackend(ws.base(), 1 << 20, "bench", 0);
  auto ctx = core::Context::Background();
  std::string content;
  // Numbered lines are appended until the text reaches 100 KB, then resize cuts it to exactly
  // 102400 bytes, so the last line may end part way and the read must return those exact bytes.
  for (size_t i = 0; content.size() < 100 * 1024; ++i) content += "line " + std::to_string(i) + " of the file\n";
  content.resize(100 * 1024);
  const std::string path = b->Workdir() + "/dir/file.txt";
  const std::string write = backend::WriteFileCommand(path, content);
  const std::string read = backend::ReadFileCommand(path);
  for (auto _ : state) {
    auto w = b->Execute(ctx, write);
    auto r = b->Execute(ctx, read);
    if (w.ExitCode != 0 || r.Output != content) state.SkipWithError("write or read failed");
  }
  // Counted twice per iteration: the content goes out once in the write command and comes back
  // once in the read.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()) * 2);
}

void BM_Capture10MB(benchmark::State& state) {
  Workspace ws;
  auto b = backend::NewLocalBackend(ws.base(), 0, "bench", 0);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    // head writes 10485760 (10 << 20) zero bytes, and an iteration is marked as an error unless
    // the backend reports the captured output as cut.
    auto r = b->Execute(ctx, "head -c 10485760 /dev/zero");
    if (!r.Truncated) state.SkipWithError("expected a cut output");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (10 << 20));
}

// Each benchmark runs nine times, and only the aggregate rows across those runs are reported.
BENCHMARK(BM_ExecuteTrue)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteReadFile100KB)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Capture10MB)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
