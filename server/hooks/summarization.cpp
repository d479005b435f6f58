/*
 * WrapModelCall sizes the call with estimateTokens and, above the threshold, builds a prompt from
 * all but the newest messages and asks llmClient for a summary of at most 2000 tokens. It then
 * hands next a copy made of that summary, as a system message, plus the kept tail. A failed
 * summary falls back to the unchanged messages.
 */
#include "hooks/summarization.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace hooks {

namespace {

constexpr size_t maxFileToolContentBytes = 2000;
constexpr int summaryMaxTokens = 2000;

std::string summaryPrompt(const agent::Messages& messages, size_t count) {
  std::string prompt =
      "Summarize the following conversation context concisely. "
      "Preserve key decisions, file paths, tool results, and important details. "
      "Keep the summary under 2000 words.\n\n";
  for (size_t i = 0; i < count; ++i) {
    const agent::Message& m = messages[i];
    // File contents written or edited are repeated in full elsewhere; their head is enough.
    bool fileTool = m.Name == "write_file" || m.Name == "edit_file";
    // Write and edit tool results pass through core::TruncateBytes with the 2000-byte limit and a
    // marker; other messages go in whole.
    std::string content = fileTool ? core::TruncateBytes(m.Content, maxFileToolContentBytes, "... [truncated]")
                                   : m.Content;
    prompt += fmt::format("[{}] {}\n\n", m.Role, content);
  }
  return prompt;
}

}  // namespace

std::shared_ptr<SummarizationHook> NewSummarizationHook(llm::ClientPtr llmClient, int contextWindow) {
  return std::make_shared<SummarizationHook>(std::move(llmClient), contextWindow);
}

int64_t estimateTokens(const agent::Messages& messages) {
  int64_t total = 0;
  for (const agent::Message& m : messages) total += static_cast<int64_t>(m.Content.size() / 4);
  return total;
}

agent::ModelCallResult SummarizationHook::WrapModelCall(const core::Context& ctx, const agent::Messages& messages,
                                                        const agent::ModelCallWrapFunc& next) {
  // With the default window of 128000, the threshold is 108800 estimated tokens.
  const int64_t threshold = static_cast<int64_t>(static_cast<double>(contextWindow) * 0.85);
  const size_t n = messages.size();
  // Fewer than two messages leave nothing to keep beside a summary: send them as they are.
  if (estimateTokens(messages) <= threshold || n < 2 || !llmClient) return next(ctx, messages);

  // A tenth of the messages is kept, at least two: n = 30 keeps 3 and summarises 27, and n = 5
  // keeps 2 and summarises 3. Any leading system message is among those summarised.
  const size_t keep = std::max<size_t>(n / 10, 2);
  const size_t split = n - keep;

  llm::Request req;
  req.Messages.push_back(llm::Message{"user", summaryPrompt(messages, split), "", "", {}});
  req.MaxTokens = summaryMaxTokens;
  core::Result<llm::Response> summary = llmClient->Call(ctx, req);
  // A failed summary call does not fail the model call; the full messages go on unchanged.
  if (!summary) return next(ctx, messages);

  agent::Messages shortened;
  shortened.reserve(keep + 1);
  shortened.push_back(agent::System("[Conversation Summary]\n" + summary->Content));
  shortened.insert(shortened.end(), messages.begin() + static_cast<std::ptrdiff_t>(split), messages.end());
  return next(ctx, shortened);
}

}  // namespace hooks
