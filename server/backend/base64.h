#pragma once
// Standard base64 (with "=" padding), used for file transfers into containers and for
// file contents in JSON.

#include <optional>
#include <string>
#include <string_view>

namespace backend {

std::string base64Encode(std::string_view bytes);

// Decodes standard base64; line breaks (and other white space) inside are skipped.
// Nothing for malformed input.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace backend
