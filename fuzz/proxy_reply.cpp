// The proxy protocol's replies: the body through HTTPProxyClient::Call or ::Stream
// (first byte even or odd), served by a canned HTTP reply; and the first JSON value of
// the body straight into ResponseFromJSON / StreamChunkFromJSON, whose records must
// read back equal from what ToJSON writes of them.

#include <cstdint>

#include "common.h"
#include "core/json.h"
#include "llm/http_proxy.h"
#include "stream_checks.h"

namespace {

void checkRecordsRoundTrip(const core::JSON& v) {
  if (auto r = llm::ResponseFromJSON(v)) {
    std::string written = core::Dump(llm::ToJSON(*r));
    auto parsed = core::ParseFirst(written);
    FUZZ_CHECK(parsed.has_value(), written);
    auto back = llm::ResponseFromJSON(*parsed);
    FUZZ_CHECK(back.has_value(), written, back ? "" : back.error().Text());
    FUZZ_CHECK(llm::ToJSON(*back) == llm::ToJSON(*r), written);
  }
  if (auto c = llm::StreamChunkFromJSON(v)) {
    FUZZ_CHECK(!c->Error, "an error read from the wire");
    std::string written = core::Dump(llm::ToJSON(*c));
    auto parsed = core::ParseFirst(written);
    FUZZ_CHECK(parsed.has_value(), written);
    auto back = llm::StreamChunkFromJSON(*parsed);
    FUZZ_CHECK(back.has_value(), written, back ? "" : back.error().Text());
    FUZZ_CHECK(llm::ToJSON(*back) == llm::ToJSON(*c), written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stream = data[0] & 1;
  std::string body(fuzz::asText(data + 1, size - 1));
  auto http = std::make_shared<fuzz::CannedClient>(200, body);
  llm::HTTPProxyClient client("http://proxy.invalid/", "model", http);
  if (stream) {
    auto got = fuzz::streamThrough(client, body);
    // On a 200 reply only a line beyond the reader's limit, or an event nested deeper
    // than JSON reading accepts, fails the stream.
    for (const auto& c : got)
      if (c.Error)
        FUZZ_CHECK(body.size() >= 64 * 1024 || c.Error->Is(core::JSONTooDeep()), "the proxy's stream failed on a 200 reply",
                   c.Error->Text());
  } else {
    llm::Request req;
    req.Messages.push_back(llm::Message{"user", "hello", "", "", {}});
    auto r = client.Call(core::Context::Background(), req);
    if (r)
      for (const auto& c : r->ToolCalls) FUZZ_CHECK(c.Args.is_object() || c.Args.is_null(), core::Dump(c.Args));
  }
  if (auto v = core::ParseFirst(body)) checkRecordsRoundTrip(*v);
  // Each data line as the stream reads it.
  if (stream)
    for (std::string_view line : fuzz::bodyLines(body))
      if (line.starts_with("data: "))
        if (auto v = llm::decodeStrict(line.substr(6))) checkRecordsRoundTrip(*v);
  return 0;
}
