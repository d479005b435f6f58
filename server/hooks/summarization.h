#pragma once
// The "summarization" hook: keeps a model call within the context window. When the
// conversation's estimated size passes 85% of the window, the agent's own model
// summarises the older messages and the call gets the summary plus the latest messages.
// The stored conversation is never shortened.

#include <memory>
#include <string>
#include <vector>

#include "agent/hook.h"
#include "llm/client.h"

namespace hooks {

inline constexpr int defaultContextWindow = 128000;

class SummarizationHook : public agent::BaseHook {
 public:
  SummarizationHook(llm::ClientPtr llmClient, int contextWindow)
      : llmClient(std::move(llmClient)), contextWindow(contextWindow) {}

  std::string Name() const override { return "summarization"; }
  std::vector<std::string> Phases() const override { return {"wrap_model_call"}; }
  agent::ModelCallResult WrapModelCall(const core::Context& ctx, const agent::Messages& messages,
                                       const agent::ModelCallWrapFunc& next) override;

 private:
  const llm::ClientPtr llmClient;
  const int contextWindow;
};

std::shared_ptr<SummarizationHook> NewSummarizationHook(llm::ClientPtr llmClient, int contextWindow);

// The size estimate: the sum over the messages of their content's bytes / 4 (rounded down).
int64_t estimateTokens(const agent::Messages& messages);

}  // namespace hooks
