#pragma once
// What the provider clients (OpenAI-compatible, Anthropic, proxy) have in common: each
// can make one exchange and tell how it failed, and a resolved client runs its calls
// under a call policy (measurements, tries again, fallback models) instead of making
// that one exchange alone.

#include <memory>

#include "llm/client.h"
#include "llm/transport.h"

namespace llm {

struct CallPolicy;

class ProviderClient : public Client {
 public:
  // One exchange with the provider. failure, when given, learns why it failed.
  virtual core::Result<Response> CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) = 0;
  // One streamed exchange: hands each chunk to emit (a Done chunk included when the
  // answer says it is over) and gives the outcome. It neither puts its error on a queue
  // nor closes one: Stream does that.
  virtual core::Result<> StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                                    TryFailure* failure) = 0;

  // One exchange, or the policy's tries when one is set.
  core::Result<Response> Call(const core::Context& ctx, const Request& req) override;
  core::Result<> Stream(const core::Context& ctx, const Request& req, ChunkQueue& out) override;

  // Every later call runs under policy. Set it before the client is shared.
  void SetPolicy(std::shared_ptr<const CallPolicy> policy) { policy_ = std::move(policy); }
  const CallPolicy* Policy() const { return policy_.get(); }

 private:
  std::shared_ptr<const CallPolicy> policy_;
};

using ProviderClientPtr = std::shared_ptr<ProviderClient>;

}  // namespace llm
