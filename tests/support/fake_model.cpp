#include "support/fake_model.h"

namespace testsupport {

const ScriptedAnswer& FakeModel::next(const llm::Request& req) {
  int n = calls_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  if (onCall) onCall(req);
  size_t i = std::min(static_cast<size_t>(n), script_.size() - 1);
  return script_[i];
}

std::vector<llm::Request> FakeModel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

core::Result<llm::Response> FakeModel::Call(const core::Context& ctx, const llm::Request& req) {
  const ScriptedAnswer& a = next(req);
  if (a.blockUntilCancelled) {
    ctx.Wait();
    return core::Fail(*ctx.Err());
  }
  if (a.error) return core::Fail(*a.error);
  llm::Response r;
  for (const auto& p : a.pieces) r.Content += p;
  r.ToolCalls = a.toolCalls;
  return r;
}

core::Result<> FakeModel::Stream(const core::Context& ctx, const llm::Request& req, llm::ChunkQueue& out) {
  const ScriptedAnswer& a = next(req);
  auto fail = [&](core::Error e) -> core::Result<> {
    llm::StreamChunk c;
    c.Error = e;
    (void)out.Send(ctx, std::move(c));
    out.Close();
    return core::Fail(e);
  };
  if (a.blockUntilCancelled) {
    ctx.Wait();
    return fail(*ctx.Err());
  }
  for (const auto& p : a.pieces) {
    llm::StreamChunk c;
    c.Delta = p;
    if (auto r = out.Send(ctx, std::move(c)); !r) return fail(r.error());
  }
  if (a.error) return fail(core::Error(*a.error));
  for (const auto& call : a.toolCalls) {
    llm::StreamChunk c;
    c.ToolCall = call;
    if (auto r = out.Send(ctx, std::move(c)); !r) return fail(r.error());
  }
  llm::StreamChunk done;
  done.Done = true;
  (void)out.Send(ctx, std::move(done));
  out.Close();
  return {};
}

ScriptedAnswer Text(std::vector<std::string> pieces) { return ScriptedAnswer{std::move(pieces), {}, std::nullopt, false}; }
ScriptedAnswer ToolCalls(std::vector<llm::ToolCallResult> calls, std::vector<std::string> pieces) {
  return ScriptedAnswer{std::move(pieces), std::move(calls), std::nullopt, false};
}
ScriptedAnswer Failure(std::string text) { return ScriptedAnswer{{}, {}, std::move(text), false}; }
ScriptedAnswer BlockUntilCancelled() { return ScriptedAnswer{{}, {}, std::nullopt, true}; }

}  // namespace testsupport
