#pragma once
// What the model clients share: the HTTP exchange with a provider, reading of
// server-sent-event lines, and ending a chunk queue the way the Client contract asks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "llm/client.h"

namespace llm {

// Limit for one model exchange, a streamed answer included.
inline constexpr std::chrono::seconds kModelCallTimeout{300};

// The HTTP client a model client uses: the given one, or the process-wide one (whose
// kept-alive connections all agents share).
using HTTPClientPtr = std::shared_ptr<core::http::Client>;
core::http::Client& httpClientOr(const HTTPClientPtr& client);

// POSTs a JSON body and waits for the answer's status and headers.
core::Result<std::unique_ptr<core::http::Response>> postJSON(core::http::Client& http, const core::Context& ctx,
                                                             std::string url, std::vector<core::http::Header> headers,
                                                             std::string body);

// The rest of a line that begins "data: " (with the space); nothing for other lines.
std::optional<std::string_view> dataPayload(std::string_view line);

// The JSON value of text when all of it is one JSON value. A text nested deeper than
// core::kMaxJSONDepth fails with core::JSONTooDeep(), which stream readers treat as a
// broken answer rather than as noise to skip.
core::Result<core::JSON> decodeStrict(std::string_view text);

// A tool call's argument text decoded: the object, or null when the text is not one
// (too deep included).
core::JSON decodeArguments(std::string_view text);

// A token count member of a usage object: a number, or nothing.
std::optional<int64_t> countOf(const core::JSON& obj, std::string_view key);

// Every trailing "/" removed.
std::string trimTrailingSlashes(std::string url);

// Ends a stream: on failure the error goes on the queue as the last chunk; the queue is
// closed on every path. Gives back the result.
core::Result<> endStream(const core::Context& ctx, ChunkQueue& out, core::Result<> result);

// Puts a chunk on the queue, waiting for room; fails when ctx ends first.
core::Result<> sendChunk(const core::Context& ctx, ChunkQueue& out, StreamChunk chunk);

// Where one streamed exchange hands its chunks; a failure stops the stream.
using EmitChunk = std::function<core::Result<>(StreamChunk)>;

// Why one exchange with a provider failed, as far as the HTTP exchange tells: a caller
// decides from it whether trying again may help (the error text says the same to
// people and stays as it is).
struct TryFailure {
  int Status = 0;                         // the status of an answer other than 200; 0 when none came
  std::optional<std::string> RetryAfter;  // that answer's Retry-After header
  bool Connection = false;                // no answer came, or its body broke off
};

// Fill failure (when there is one) from an answer that was not 200, or note a broken
// exchange.
void noteRefusal(TryFailure* failure, const core::http::Response& resp);
void noteBrokenExchange(TryFailure* failure);

}  // namespace llm
