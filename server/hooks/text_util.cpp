/*
 * Trimming, tool-argument and splitting helpers that work on bytes of UTF-8 text. Trimmed and
 * split results are views into the input, so they live only as long as it does.
 */
#include "hooks/text_util.h"

namespace hooks {

namespace {

// Length of the white-space character at the start of s, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The ASCII space and the control range from tab to carriage return (9 to 13).
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

// Length of the white-space character at the end of s, or 0.
size_t spaceAtEnd(std::string_view s) {
  // A space at the end may be one to three bytes long. A suffix counts only when spaceAtStart
  // reads exactly that whole suffix, so the lone last byte of a two-byte space reads 0 and its
  // two-byte suffix reads 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string stringArg(const core::JSON& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    // "a//b" split at "/" gives "a", "" and "b"; a trailing separator adds a final empty piece.
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

}  // namespace hooks
