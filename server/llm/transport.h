#pragma once
// What the model clients share: the HTTP exchange with a provider, reading of
// server-sent-event lines, and ending a chunk queue the way the Client contract asks.

#include <chrono>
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

// Every trailing "/" removed.
std::string trimTrailingSlashes(std::string url);

// Ends a stream: on failure the error goes on the queue as the last chunk; the queue is
// closed on every path. Gives back the result.
core::Result<> endStream(const core::Context& ctx, ChunkQueue& out, core::Result<> result);

// Puts a chunk on the queue, waiting for room; fails when ctx ends first.
core::Result<> sendChunk(const core::Context& ctx, ChunkQueue& out, StreamChunk chunk);

}  // namespace llm
