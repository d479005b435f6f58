// A streamed chat-completions answer: the body's lines through OpenAIStreamDecoder (with a
// consumer that may give up part way), then the same body through OpenAIClient::Stream
// served by a canned HTTP reply. A successful stream ends with exactly one Done chunk.

#include <cstdint>

#include "common.h"
#include "llm/openai.h"
#include "stream_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::asText(data, size);
  // The client's own run below never refuses a chunk; here the consumer gives up.
  (void)fuzz::decodeLines<llm::OpenAIStreamDecoder>(body, 1 + size % 3);

  auto http = std::make_shared<fuzz::CannedClient>(200, std::string(body));
  llm::OpenAIClient client("http://model.invalid/v1", "key", "m", http);
  auto got = fuzz::streamThrough(client, body);
  FUZZ_CHECK(!got.empty(), "no chunk at all");
  if (!got.back().Error) FUZZ_CHECK(got.back().Done, "a successful stream without its Done chunk");
  return 0;
}
