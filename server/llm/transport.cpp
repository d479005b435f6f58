/*
 * Helpers the provider clients share for one exchange with a provider. They post a JSON request
 * under the model timeout and pick SSE data payloads and usage counts out of the stream. They also
 * record why a try failed into a TryFailure and close the chunk queue with endStream. None of them
 * keeps state of its own.
 */
#include "llm/transport.h"

namespace llm {

core::http::Client& httpClientOr(const HTTPClientPtr& client) {
  return client ? *client : core::http::DefaultClient();
}

core::Result<std::unique_ptr<core::http::Response>> postJSON(core::http::Client& http, const core::Context& ctx,
                                                             std::string url, std::vector<core::http::Header> headers,
                                                             std::string body) {
  core::http::Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Headers = std::move(headers);
  req.Body = std::move(body);
  req.Timeout = kModelCallTimeout;
  return http.Do(ctx, req);
}

std::optional<std::string_view> dataPayload(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  // The space is required: "data:x" gives nothing.
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

core::Result<core::JSON> decodeStrict(std::string_view text) { return core::ParseWhole(text); }

core::JSON decodeArguments(std::string_view text) {
  auto v = decodeStrict(text);
  // Valid JSON that is not an object, like [1] or "x", also gives null.
  if (!v || !v->is_object()) return nullptr;
  return std::move(*v);
}

std::optional<int64_t> countOf(const core::JSON& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const core::JSON* v = core::json::Find(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Fractional counts are cut toward zero: 12.9 becomes 12.
  if (v->is_number_float()) return int64_t(v->get<double>());
  return v->get<int64_t>();
}

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

core::Result<> sendChunk(const core::Context& ctx, ChunkQueue& out, StreamChunk chunk) {
  return out.Send(ctx, std::move(chunk));
}

void noteRefusal(TryFailure* failure, const core::http::Response& resp) {
  // Callers that do not track failures pass null.
  if (!failure) return;
  failure->Status = resp.Status();
  // Kept as unparsed text, the optional<string> form that RetryDelay takes.
  failure->RetryAfter = resp.HeaderValue("Retry-After");
}

void noteBrokenExchange(TryFailure* failure) {
  if (failure) failure->Connection = true;
}

core::Result<> endStream(const core::Context& ctx, ChunkQueue& out, core::Result<> result) {
  if (!result) {
    StreamChunk last;
    last.Error = result.error();
    // When the consumer has gone and the context ended, the error goes on only if
    // there is room: the queue's closing still ends the answer.
    if (!out.Send(ctx, last)) (void)out.TrySend(std::move(last));
  }
  // Closing happens even when the error could not be queued, so readers always see the end.
  out.Close();
  return result;
}

}  // namespace llm
