/*
 * Forwards model requests to a proxy service over HTTP, posting each request's wire form to
 * <callbackURL>/llm/<model>/call or /stream. Transport and body-read failures are marked on the
 * optional TryFailure as broken exchanges, and non-200 statuses as refusals. Streamed answers
 * arrive as lines whose data payloads each decode to one StreamChunk.
 */
#include "llm/http_proxy.h"

#include <exception>

namespace llm {

namespace {

// Caps one stream line at 64 KiB and an answer or error body at 64 MiB.
constexpr size_t kMaxStreamLine = 64 * 1024;
constexpr size_t kMaxAnswerBody = 64 << 20;

// ToJSON or Dump may throw; the exception becomes a failed Result instead.
core::Result<std::string> marshal(const Request& req) {
  try {
    return core::Dump(ToJSON(req));
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("marshal request: {}", core::Error(e.what())));
  }
}

}  // namespace

// Trailing slashes are trimmed so that the formatted paths join with a single "/".
HTTPProxyClient::HTTPProxyClient(std::string callbackURL, std::string modelName, HTTPClientPtr http)
    : callbackURL_(trimTrailingSlashes(std::move(callbackURL))), modelName_(std::move(modelName)),
      http_(std::move(http)) {}

std::shared_ptr<HTTPProxyClient> NewHTTPProxyClient(std::string callbackURL, std::string modelName,
                                                    HTTPClientPtr http) {
  return std::make_shared<HTTPProxyClient>(std::move(callbackURL), std::move(modelName), std::move(http));
}

core::Result<Response> HTTPProxyClient::CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) {
  auto body = marshal(req);
  if (!body) return core::Fail(body.error());
  // The model name goes into the path as it is: the proxy owns its naming.
  auto resp = postJSON(httpClientOr(http_), ctx, fmt::format("{}/llm/{}/call", callbackURL_, modelName_),
                       {{"Content-Type", "application/json"}}, std::move(*body));
  if (!resp) {
    noteBrokenExchange(failure);
    return core::Fail(resp.error());
  }
  // The refusal is noted before the body is read, so a failed read afterwards leaves both marks.
  if ((*resp)->Status() != 200) noteRefusal(failure, **resp);
  auto answer = (*resp)->ReadAll(kMaxAnswerBody);
  if (!answer) {
    noteBrokenExchange(failure);
    return core::Fail(answer.error());
  }
  if ((*resp)->Status() != 200) return core::Fail(core::Errorf("proxy LLM error {}: {}", (*resp)->Status(), *answer));
  auto v = core::ParseFirst(*answer);
  if (!v) return core::Fail(core::Errorf("parse proxy response: {}", v.error()));
  auto r = ResponseFromJSON(*v);
  if (!r) return core::Fail(core::Errorf("parse proxy response: {}", r.error()));
  return r;
}

core::Result<> HTTPProxyClient::StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                                           TryFailure* failure) {
  auto body = marshal(req);
  if (!body) return core::Fail(body.error());
  auto resp = postJSON(httpClientOr(http_), ctx, fmt::format("{}/llm/{}/stream", callbackURL_, modelName_),
                       {{"Content-Type", "application/json"}}, std::move(*body));
  if (!resp) {
    noteBrokenExchange(failure);
    return core::Fail(resp.error());
  }
  if ((*resp)->Status() != 200) {
    noteRefusal(failure, **resp);
    auto answer = (*resp)->ReadAll(kMaxAnswerBody);
    if (!answer) return core::Fail(answer.error());
    return core::Fail(core::Errorf("proxy LLM stream error {}: {}", (*resp)->Status(), *answer));
  }
  while (true) {
    auto line = (*resp)->ReadLine(kMaxStreamLine);
    if (!line) {
      noteBrokenExchange(failure);
      return core::Fail(line.error());
    }
    // A null line ends the body; a stream that ends without a Done chunk still succeeds.
    if (!*line) break;
    auto payload = dataPayload(**line);
    // Non-data lines, non-JSON payloads and payloads not in chunk form are skipped; only JSON
    // nested too deep fails the stream.
    if (!payload) continue;
    auto v = decodeStrict(*payload);
    if (!v && v.error().Is(core::JSONTooDeep())) return core::Fail(core::Errorf("parse stream event: {}", v.error()));
    if (!v) continue;
    auto chunk = StreamChunkFromJSON(*v);
    if (!chunk) continue;
    bool done = chunk->Done;
    // Errors are no part of the chunk's wire form: a proxy fails a call by its status.
    chunk->Error.reset();
    if (auto r = emit(std::move(*chunk)); !r) return r;
    // This is checked after emitting so the Done chunk still reaches the caller; anything after it
    // is left unread.
    if (done) break;
  }
  return {};
}

}  // namespace llm
