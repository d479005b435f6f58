#pragma once
// How a resolved model client makes a call: each try is measured (and, when tries or
// fallbacks are configured, recorded as a detail span of the run); a try that failed
// before any content reached the consumer, for a reason that may pass (no connection,
// an overloaded or failing service), is made again after a back-off; when the
// primary model's tries are spent, each fallback model gets its own.

#include <chrono>
#include <string>
#include <vector>

#include "llm/provider_client.h"

namespace llm {

// A model that a call may go to, with the labels its measurements carry.
struct CallTarget {
  std::string Provider;  // the configured provider kind: "openai", "ollama", "gateway", "anthropic", "proxy"
  std::string Model;     // the model name handed to the client
  ProviderClientPtr Client;  // its single exchanges are used, never a policy of its own
};

struct CallPolicy {
  std::string Provider;  // the primary model's labels (the client the policy is set on)
  std::string Model;
  int MaxRetries = 0;  // further tries of each model
  std::vector<CallTarget> Fallbacks;
  std::chrono::milliseconds BackoffBase{500};  // the wait after the first failed try

  // Spans of single tries are recorded only where a call may take more than one.
  bool RecordsTries() const { return MaxRetries > 0 || !Fallbacks.empty(); }
};

// True for the statuses that say "not now" rather than "not so": 429, 500, 502, 503,
// 504 and 529.
bool RetryableStatus(int status);

// A call of primary (whose labels the policy carries) under the policy.
core::Result<Response> CallUnder(const CallPolicy& policy, ProviderClient& primary, const core::Context& ctx,
                                 const Request& req);
// A streamed call under the policy. Chunks that carry no content (the Done chunk,
// usage) are held back until content follows or the try is over, so a try that is
// made again leaves no trace on the consumer's side.
core::Result<> StreamUnder(const CallPolicy& policy, ProviderClient& primary, const core::Context& ctx,
                           const Request& req, const EmitChunk& emit);

}  // namespace llm
