/*
 * Standard base64 with "=" padding. Encoding packs each three bytes into 24 bits and writes four
 * 6-bit symbols. Decoding skips whitespace, needs whole groups of four, allows padding only at the
 * end, and refuses trailing bits that are not zero.
 */
#include "backend/base64.h"

#include <array>
#include <cstdint>

namespace backend {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  // Every byte outside the alphabet, "=" included, maps to -1.
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

bool isSpace(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two symbols and two "=", e.g. "M" becomes "TQ==".
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  int quad = 0;     // symbols of the current group of four, padding included
  int padding = 0;  // "=" seen so far; only more "=" may follow one
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      // "=" is valid only as the third or fourth symbol of a group.
      if (quad < 2) return std::nullopt;
      ++padding;
      if (++quad == 4) quad = 0;
      continue;
    }
    if (padding > 0) return std::nullopt;
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Each symbol adds six bits to acc, and a byte is written whenever eight are ready, so four
    // symbols give three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    if (++quad == 4) quad = 0;
  }
  // Input whose symbol count is not a multiple of four is refused. For complete groups, the next
  // check rejects stray low bits: "TR==" leaves 0001 after its one byte, while "TQ==" leaves 0000.
  if (quad != 0) return std::nullopt;
  // The bits below the last whole byte must be zero in canonical input.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padding > 2) return std::nullopt;
  return out;
}

}  // namespace backend
