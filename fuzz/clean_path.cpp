// The router's path cleaner. Properties: the result begins with "/", has no empty, "."
// or ".." elements, keeps the trailing "/" of the input (but for "/" itself), cleaning
// it again changes nothing, and it never grows by more than the leading "/" and a
// trailing one.

#include <cstdint>

#include "common.h"
#include "http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  std::string out = http::CleanPath(in);
  FUZZ_CHECK(out.starts_with('/'), in, out);
  FUZZ_CHECK(http::CleanPath(out) == out, in, out, http::CleanPath(out));
  FUZZ_CHECK(out.size() <= in.size() + 2, in, out);
  if (out != "/") FUZZ_CHECK(out.ends_with('/') == (!in.empty() && in.back() == '/'), in, out);
  std::string_view body(out);
  body.remove_prefix(1);
  if (body.ends_with('/')) body.remove_suffix(1);
  if (!body.empty()) {
    size_t i = 0;
    while (i <= body.size()) {
      size_t j = body.find('/', i);
      if (j == std::string_view::npos) j = body.size();
      std::string_view e = body.substr(i, j - i);
      FUZZ_CHECK(!e.empty() && e != "." && e != "..", in, out);
      i = j + 1;
    }
  }
  return 0;
}
