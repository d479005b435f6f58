#pragma once
// What the streamed-answer targets check on the chunks a decoder or a client gives.

#include <string>
#include <vector>

#include "common.h"
#include "core/context.h"
#include "llm/client.h"

namespace fuzz {

// A decoded tool call's arguments are an object, or null when the text was not one.
inline void checkToolCall(const llm::StreamChunk& c) {
  if (c.ToolCall) FUZZ_CHECK(c.ToolCall->Args.is_object() || c.ToolCall->Args.is_null(), core::Dump(c.ToolCall->Args));
}

// Feeds the lines of body to a decoder (anything with Line(std::string_view) giving
// Result<bool>) until it reports the end. Its emit callback fails once failAt chunks have
// been taken (never when failAt is 0), so the callers' error paths run too.
template <class Decoder>
std::vector<llm::StreamChunk> decodeLines(std::string_view body, size_t failAt) {
  std::vector<llm::StreamChunk> got;
  bool emitFailed = false;
  Decoder d([&](llm::StreamChunk c) -> core::Result<> {
    FUZZ_CHECK(!emitFailed, "emit called again after it failed");
    checkToolCall(c);
    if (failAt && got.size() + 1 == failAt) {
      emitFailed = true;
      return core::Fail("consumer gone");
    }
    got.push_back(std::move(c));
    return {};
  });
  for (std::string_view line : bodyLines(body)) {
    auto end = d.Line(line);
    if (!end) {
      FUZZ_CHECK(!end.error().Text().empty());
      break;
    }
    FUZZ_CHECK(!emitFailed, "a failed emit did not end the stream");
    if (*end) break;
  }
  return got;
}

// Runs a client's Stream over body and checks the queue's contract: closed on every
// path, an error is the last chunk and is the one returned, at most one Done, and only
// the error may follow it. Returns the chunks.
inline std::vector<llm::StreamChunk> streamThrough(llm::Client& client, std::string_view body) {
  // Every chunk needs bytes of its own in the body, so this queue never fills.
  llm::ChunkQueue queue(body.size() * 2 + 16);
  llm::Request req;
  req.Messages.push_back(llm::Message{"user", "hello", "", "", {}});
  auto result = client.Stream(core::Context::Background(), req, queue);
  std::vector<llm::StreamChunk> got;
  while (auto c = queue.TryReceive()) got.push_back(std::move(*c));
  FUZZ_CHECK(!queue.TrySend(llm::StreamChunk{}), "queue left open");
  bool done = false;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& c = got[i];
    checkToolCall(c);
    FUZZ_CHECK(!done || c.Error, "a chunk other than the error after Done");
    if (c.Error) {
      FUZZ_CHECK(i + 1 == got.size(), "an error chunk that is not the last");
      FUZZ_CHECK(!result.has_value(), "an error chunk on a successful stream");
    }
    if (c.Done) done = true;
  }
  if (!result) {
    FUZZ_CHECK(!got.empty() && got.back().Error, "a failed stream without its error chunk");
    FUZZ_CHECK(got.back().Error->Text() == result.error().Text());
  }
  return got;
}

}  // namespace fuzz
