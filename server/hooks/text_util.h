#pragma once
// Small text helpers shared by the hooks (and the built-in tools).

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace hooks {

// s without leading and trailing white space: the ASCII blanks and control white space
// and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// The string argument key of a tool's argument object; "" when it is missing or not a
// JSON string.
std::string stringArg(const core::JSON& args, std::string_view key);

// s split at every occurrence of sep (an empty s gives one empty piece).
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep);

}  // namespace hooks
