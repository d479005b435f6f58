// A streamed Messages answer: the body's lines through AnthropicStreamDecoder (with a
// consumer that may give up part way), then the same body through AnthropicClient::Stream
// served by a canned HTTP reply.

#include <cstdint>

#include "common.h"
#include "llm/anthropic.h"
#include "stream_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::asText(data, size);
  // The client's own run below never refuses a chunk; here the consumer gives up.
  (void)fuzz::decodeLines<llm::AnthropicStreamDecoder>(body, 1 + size % 3);

  auto http = std::make_shared<fuzz::CannedClient>(200, std::string(body));
  llm::AnthropicClient client("key", "m", "http://model.invalid", http);
  (void)fuzz::streamThrough(client, body);
  return 0;
}
