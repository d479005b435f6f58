/*
 * Runs the Client contract over provider exchanges: without a policy, a single CallOnce or
 * StreamOnce with no failure record; with one, CallUnder or StreamUnder and the policy's tries.
 */
#include "llm/provider_client.h"

#include "llm/call_policy.h"

namespace llm {

core::Result<Response> ProviderClient::Call(const core::Context& ctx, const Request& req) {
  if (!policy_) return CallOnce(ctx, req, nullptr);
  return CallUnder(*policy_, *this, ctx, req);
}

core::Result<> ProviderClient::Stream(const core::Context& ctx, const Request& req, ChunkQueue& out) {
  EmitChunk emit = [&](StreamChunk c) { return sendChunk(ctx, out, std::move(c)); };
  if (!policy_) return endStream(ctx, out, StreamOnce(ctx, req, emit, nullptr));
  return endStream(ctx, out, StreamUnder(*policy_, *this, ctx, req, emit));
}

}  // namespace llm
