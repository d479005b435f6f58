#pragma once
// Text helpers with the server's conventions: lengths and cut points count bytes.

#include <string>
#include <string_view>

namespace core {

// The text in double quotes with backslash escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8 (the "%q" form of messages).
std::string Quote(std::string_view s);

// The shortest decimal form of v that reads back exactly (the "%g" form): exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), plain
// otherwise ("0.30000000000000004"); "-0", "+Inf", "-Inf", "NaN".
std::string FormatG(double v);

// The shortest form of v as JSON writes it: plain for 1e-6 <= |v| < 1e21, exponent form
// ("1e+21", "1e-7") outside; integral values have no fraction ("3").
std::string FormatJSONNumber(double v);

// The first maxBytes bytes of s followed by marker when s is longer; s unchanged
// otherwise. The cut counts bytes and may fall inside a multi-byte character.
std::string TruncateBytes(std::string_view s, size_t maxBytes, std::string_view marker);

// s with the characters that are special in HTML written as entities.
std::string HTMLEscape(std::string_view s);

// An address as it may be logged: without user name, password, query or fragment.
std::string RedactURL(const std::string& url);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// ASCII-only letter-case folding, for comparing header names and JSON keys.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Unicode simple case folding comparison of two UTF-8 texts (JSON key matching).
bool EqualFold(std::string_view a, std::string_view b);

// A URL fit for a log line: the user information ("user:pass@") and every query value
// written as "***", the fragment dropped. Text that is no URL comes back unchanged.
std::string MaskURL(std::string_view url);

// The text with its control characters (and DEL) written as escapes ("\n", "\r",
// "\t", "\x1b"), so a value cannot start a line of its own or steer a terminal.
std::string EscapeControls(std::string_view s);

}  // namespace core
