#pragma once
// A scripted model client for tests: each call takes the next scripted answer, which
// may stream text in pieces, ask for tool calls, fail, or block until cancelled.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "llm/client.h"

namespace testsupport {

struct ScriptedAnswer {
  std::vector<std::string> pieces;                // text deltas, in order
  std::vector<llm::ToolCallResult> toolCalls;     // sent after the text
  std::optional<std::string> error;               // fail with this text (after the pieces)
  bool blockUntilCancelled = false;               // wait for the context to end, then fail with its error
};

class FakeModel : public llm::Client {
 public:
  // Answers are used in order; after the last one, the last is repeated.
  explicit FakeModel(std::vector<ScriptedAnswer> script) : script_(std::move(script)) {}

  core::Result<llm::Response> Call(const core::Context& ctx, const llm::Request& req) override;
  core::Result<> Stream(const core::Context& ctx, const llm::Request& req, llm::ChunkQueue& out) override;

  std::vector<llm::Request> Requests() const;
  int Calls() const { return calls_.load(); }
  // Called with each request as the call starts (before answering), e.g. to signal a test.
  std::function<void(const llm::Request&)> onCall;

 private:
  const ScriptedAnswer& next(const llm::Request& req);
  std::vector<ScriptedAnswer> script_;
  mutable std::mutex mu_;
  std::vector<llm::Request> requests_;
  std::atomic<int> calls_{0};
};

ScriptedAnswer Text(std::vector<std::string> pieces);
ScriptedAnswer ToolCalls(std::vector<llm::ToolCallResult> calls, std::vector<std::string> pieces = {});
ScriptedAnswer Failure(std::string text);
ScriptedAnswer BlockUntilCancelled();

}  // namespace testsupport
