/*
 * Reads each configured memory file through the backend at the start of a run, joins the non-empty
 * ones and keeps the result under the mutex. ModifyRequest then appends it, with usage guidelines,
 * to the system message of each model call, or inserts a system message when none leads.
 */
#include "hooks/memory.h"

#include <fmt/format.h>

#include "backend/sandbox.h"
#include "hooks/text_util.h"

namespace hooks {

namespace {

// What a backend prints for a command that wrote nothing.
constexpr std::string_view noOutput = "<no output>";

}  // namespace

std::shared_ptr<MemoryHook> NewMemoryHook(backend::BackendPtr backend, std::vector<std::string> paths) {
  return std::make_shared<MemoryHook>(std::move(backend), std::move(paths));
}

core::Result<> MemoryHook::BeforeAgent(const core::Context& ctx, agent::AgentState&) {
  std::vector<std::string> collected;
  for (const std::string& path : paths) {
    std::string quoted = backend::shellQuoteOperand(path);
    backend::ExecuteResponse r = backend->Execute(ctx, fmt::format("cat {} 2>/dev/null", quoted));
    // A missing or unreadable file fails cat and is skipped; its error text goes to /dev/null, so
    // it never becomes memory.
    if (r.ExitCode != 0 || trimSpace(r.Output).empty()) continue;
    // An empty file comes back as the backend's placeholder; only a file that really
    // holds that text counts.
    if (r.Output == noOutput && backend->Execute(ctx, fmt::format("test -s {}", quoted)).ExitCode != 0) continue;
    collected.push_back(std::move(r.Output));
  }
  // When nothing was found, the memory of an earlier run stays in place.
  if (collected.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < collected.size(); ++i) {
    // Files are joined in the order of paths: two files A and B give A, a blank line, "---", a
    // blank line, then B.
    if (i > 0) joined += "\n\n---\n\n";
    joined += collected[i];
  }
  std::lock_guard lock(mu);
  memoryContent = std::move(joined);
  return {};
}

std::string MemoryHook::MemoryContent() const {
  std::lock_guard lock(mu);
  return memoryContent;
}

core::Result<agent::Messages> MemoryHook::ModifyRequest(const core::Context&, agent::Messages messages) {
  std::string memory = MemoryContent();
  if (memory.empty()) return messages;
  std::string block = fmt::format(
      "\n\n<agent_memory>\n{}\n</agent_memory>\n\nGuidelines for agent memory:\n"
      "- This memory persists across conversations\n"
      "- You can update it by using edit_file on the AGENTS.md file\n"
      "- Use it to track important context, decisions, and patterns\n"
      "- Keep entries concise and organized",
      memory);
  // Appending to a leading system message keeps a single system message; otherwise the block,
  // which starts with blank lines, becomes the first message.
  if (!messages.empty() && messages.front().Role == "system") {
    messages.front().Content += block;
  } else {
    messages.insert(messages.begin(), agent::System(std::move(block)));
  }
  return messages;
}

}  // namespace hooks
