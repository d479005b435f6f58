/*
 * Text helpers built around one strict UTF-8 decoder, decodeRune, shared by Quote, ValidUTF8 and
 * EqualFold: overlong forms, surrogates and values above 0x10FFFF count as one invalid byte.
 * Number formatting reduces a double to its shortest round-trip digits and the decimal exponent of
 * the first digit. FormatG and FormatJSONNumber then choose plain or exponent form by their own
 * thresholds. The other helpers work byte by byte.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace core {
namespace {

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length, or -1 and 1
// for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes 0x80..0xBF and bytes 0xF8 and above cannot start a sequence.
    return {-1, 1};
  }
  // A sequence cut short by the end of s is invalid, and only its lead byte is consumed.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80) and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Code points that quoting escapes although they are valid: C1 controls, format and
// separator characters that would make the quoted text ambiguous to read.
bool printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so U+FFFE, U+FFFF, U+1FFFE and the like all match.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
  return true;
}

int32_t simpleFold(int32_t cp) {
  // ASCII and Latin-1/Greek/Cyrillic basic ranges; enough for JSON key matching.
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp == 0x212A) return 'k';  // Kelvin sign
  if (cp == 0x17F) return 's';   // long s
  return cp;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    // An invalid byte becomes \xNN and scanning resumes at the next byte, so the bytes after it
    // are still read.
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// Shortest round-trip digits of |v| and the decimal exponent of the first digit.
struct Decimal {
  std::string digits;  // no leading/trailing zeros, at least one digit
  int exp10;           // value = 0.d1d2d3... * 10^(exp10+1), i.e. d1 is at 10^exp10
};

// Without a precision, scientific to_chars gives the shortest digits that read back exactly:
// 1500000 gives "1.5e+06", so digits "15" and exp10 6.
Decimal shortestDecimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // like "1.2345e+06"
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp10};
}

std::string plainForm(const Decimal& d) {
  std::string out;
  // exp10 -3 with digits "15" writes two zeros after the point: "0.0015".
  if (d.exp10 < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
    return out;
  }
  size_t intDigits = static_cast<size_t>(d.exp10) + 1;
  // Integral values are padded with zeros: digits "15" with exp10 3 gives "1500".
  if (d.digits.size() <= intDigits) {
    out = d.digits;
    out.append(intDigits - d.digits.size(), '0');
    return out;
  }
  // Otherwise the point splits the digits: "12345" with exp10 1 gives "12.345".
  out = d.digits.substr(0, intDigits);
  out.push_back('.');
  out += d.digits.substr(intDigits);
  return out;
}

std::string exponentForm(const Decimal& d, int minExpDigits) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out += d.digits.substr(1);
  }
  out.push_back('e');
  out.push_back(d.exp10 < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exp10));
  // FormatG pads the exponent to 2 digits ("1e+06"), FormatJSONNumber to 1 ("1e+21", "1e-7").
  if (e.size() < static_cast<size_t>(minExpDigits)) e.insert(0, minExpDigits - e.size(), '0');
  return out + e;
}

}  // namespace

std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Uses signbit rather than v < 0, so -0.0 comes out as "-0".
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  Decimal d = shortestDecimal(v);
  // Decided by the exponent of the first digit: 0.0001 (exp10 -4) stays plain, 0.00001 gives
  // "1e-05", and 1e6 gives "1e+06".
  if (d.exp10 < -4 || d.exp10 >= 6) return sign + exponentForm(d, 2);
  return sign + plainForm(d);
}

std::string FormatJSONNumber(double v) {
  // NaN and infinities have no JSON number form.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  Decimal d = shortestDecimal(v);
  double a = std::fabs(v);
  // Decided by magnitude, so 1e-6 itself is plain "0.000001" and 1e21 is "1e+21".
  if (a < 1e-6 || a >= 1e21) return sign + exponentForm(d, 1);
  return sign + plainForm(d);
}

std::string TruncateBytes(std::string_view s, size_t maxBytes, std::string_view marker) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(s.substr(0, maxBytes));
  out += marker;
  return out;
}

// Quotes are escaped as well, so the result also fits inside a quoted attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Walks both texts one code point at a time, so characters of different byte lengths can match:
  // the 3-byte Kelvin sign equals "k".
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = decodeRune(a, i);
    auto [cb, nb] = decodeRune(b, j);
    // When either side is invalid, only the raw bytes at i and j are compared.
    if (ca < 0 || cb < 0) {
      if (a[i] != b[j]) return false;
    } else if (simpleFold(ca) != simpleFold(cb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string MaskURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  std::string out(url.substr(0, hostStart));
  std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "***";
    authority.remove_prefix(at);
  }
  out += authority;
  std::string_view rest = url.substr(authorityEnd);
  // Everything from the first # is dropped, including a ? that follows it.
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  out += rest.substr(0, q);
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = rest.substr(q + 1);
  // Running until start passes size keeps an empty last part, so "a=1&b" gives "a=***&***" and
  // "a=1&" keeps its trailing "&".
  for (size_t start = 0; start <= query.size();) {
    size_t amp = std::min(query.find('&', start), query.size());
    std::string_view part = query.substr(start, amp - start);
    if (start > 0) out += '&';
    size_t eq = part.find('=');
    // A bare token ("?s3cret") may be a secret too.
    if (eq != std::string_view::npos) out.append(part.substr(0, eq + 1)).append("***");
    else if (!part.empty()) out += "***";
    start = amp + 1;
  }
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Bytes 0x80 and above pass unchanged, so UTF-8 text stays readable.
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string RedactURL(const std::string& url) {
  // Query and fragment go first, cut at whichever of ? or # comes first.
  std::string out = url.substr(0, url.find_first_of("?#"));
  size_t scheme = out.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = out.find('@', from);
  // User information is removed only when its @ comes before the first / after the scheme, so an @
  // in the path stays.
  if (at != std::string::npos && at < out.find('/', from)) out.erase(from, at + 1 - from);
  return out;
}

}  // namespace core
