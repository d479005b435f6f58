// A whole (not streamed) model answer: the body through OpenAIClient::Call and
// AnthropicClient::Call, served by a canned HTTP reply. The first byte picks the
// provider and the status; the rest is the body.

#include <cstdint>

#include "common.h"
#include "llm/anthropic.h"
#include "llm/openai.h"

namespace {

void checkAnswer(const core::Result<llm::Response>& r) {
  if (!r) {
    FUZZ_CHECK(!r.error().Text().empty());
    return;
  }
  for (const auto& c : r->ToolCalls) FUZZ_CHECK(c.Args.is_object() || c.Args.is_null(), core::Dump(c.Args));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t how = data[0];
  std::string body(fuzz::asText(data + 1, size - 1));
  const int status = how & 2 ? 500 : 200;
  auto http = std::make_shared<fuzz::CannedClient>(status, body);

  llm::Request req;
  req.Messages.push_back(llm::Message{"user", "hello", "", "", {}});
  core::Result<llm::Response> r = core::Fail("unset");
  if (how & 1) {
    llm::AnthropicClient client("key", "m", "http://model.invalid", http);
    r = client.Call(core::Context::Background(), req);
  } else {
    llm::OpenAIClient client("http://model.invalid/v1", "key", "m", http);
    r = client.Call(core::Context::Background(), req);
  }
  checkAnswer(r);
  if (status != 200) FUZZ_CHECK(!r.has_value(), "an error status gave an answer");
  return 0;
}
