// The calculator tool: calculate never fails; it gives an "Error..." text or a number in
// the "%g" form that reads back (strtod, or "+Inf", "-Inf", "NaN").

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common.h"
#include "tools/builtin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view expr = fuzz::asText(data, size);
  std::string out = tools::calculate(expr);
  FUZZ_CHECK(!out.empty(), expr);
  if (out.starts_with("Error")) return 0;
  if (out == "+Inf" || out == "-Inf" || out == "NaN") return 0;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(out.c_str(), &end);
  FUZZ_CHECK(end == out.c_str() + out.size(), expr, out);
  FUZZ_CHECK(std::isfinite(v), expr, out);
  // The shortest form reads back to itself.
  FUZZ_CHECK(core::FormatG(v) == out, expr, out, core::FormatG(v));
  return 0;
}
