// Base64: decoding never reads out of bounds; every byte string survives an encode and
// decode; a text that decodes is the canonical encoding of its bytes once its white
// space is removed.

#include <cstdint>

#include "backend/base64.h"
#include "common.h"

namespace {

bool isSpace(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);

  std::string enc = backend::base64Encode(in);
  FUZZ_CHECK(enc.size() == (in.size() + 2) / 3 * 4, in, enc);
  auto dec = backend::base64Decode(enc);
  FUZZ_CHECK(dec.has_value(), in, enc);
  FUZZ_CHECK(*dec == in, in, enc, *dec);

  if (auto bytes = backend::base64Decode(in)) {
    std::string compact;
    for (char c : in)
      if (!isSpace(c)) compact.push_back(c);
    FUZZ_CHECK(backend::base64Encode(*bytes) == compact, in, backend::base64Encode(*bytes));
  }
  return 0;
}
