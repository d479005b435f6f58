#include "core/json.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "core/text.h"

namespace core {
namespace {

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy valid sequences; invalid bytes become U+FFFD; the line and
    // paragraph separators are escaped so the text stays safe inside scripts.
    size_t n = 0;
    if ((c & 0xE0) == 0xC0) n = 2;
    else if ((c & 0xF0) == 0xE0) n = 3;
    else if ((c & 0xF8) == 0xF0) n = 4;
    std::string_view seq = n && i + n <= s.size() ? s.substr(i, n) : std::string_view();
    if (seq.empty() || !ValidUTF8(seq)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out.append(seq);
    i += n;
  }
  out.push_back('"');
}

template <class J>
void writeScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += FormatJSONNumber(v.template get<double>()); break;
    case nlohmann::json::value_t::string: writeString(out, v.template get_ref<const std::string&>()); break;
    default: out += "null"; break;  // null, and the kinds JSON text has no form for
  }
}

// Writes with a stack of open containers instead of recursion: a value built in code can
// nest deeper than any stack would allow.
template <class J>
void writeValue(std::string& out, const J& root) {
  struct Open {
    typename J::const_iterator next, end;
    bool object;
    bool first = true;
  };
  std::vector<Open> open;
  const J* v = &root;
  while (true) {
    if (v->is_array() || v->is_object()) {
      out.push_back(v->is_object() ? '{' : '[');
      open.push_back(Open{v->cbegin(), v->cend(), v->is_object()});
    } else {
      writeScalar(out, *v);
    }
    // Move on to the next member of the innermost container that has one left, closing
    // the finished ones on the way out.
    while (true) {
      if (open.empty()) return;
      Open& top = open.back();
      if (top.next == top.end) {
        out.push_back(top.object ? '}' : ']');
        open.pop_back();
        continue;
      }
      if (!top.first) out.push_back(',');
      top.first = false;
      if (top.object) {
        writeString(out, top.next.key());
        out.push_back(':');
      }
      v = &*top.next;
      ++top.next;
      break;
    }
  }
}

// Whether the first JSON value of text nests deeper than limit. Only brackets outside
// strings count, and the count stops where that value closes; for valid JSON this is the
// value's depth. Malformed text is left for the parser to report.
bool nestsDeeperThan(std::string_view text, size_t limit) {
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a leading byte order mark
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i == text.size() || (text[i] != '[' && text[i] != '{')) return false;  // a scalar: the value ends there
  size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (--depth == 0) return false;
        break;
      default: break;
    }
  }
  return false;
}

// The parser's message without its "[json.exception.parse_error.101] " prefix.
Error parseError(const nlohmann::json::exception& e, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("unexpected end of JSON input");
  std::string what = e.what();
  if (auto p = what.find("] "); p != std::string::npos && what.starts_with("[json.exception")) what = what.substr(p + 2);
  return Error(std::move(what));
}

}  // namespace

std::string Dump(const JSON& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string Dump(const OrderedJSON& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

const Error& JSONTooDeep() {
  static const Error e(fmt::format("nesting deeper than {} levels", kMaxJSONDepth));
  return e;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i] (the backslash), or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Text whose escaped lone surrogates ("\ud800" without its pair, as browsers write a cut
// emoji) are replaced by "\ufffd", as common JSON readers take them; nothing when there
// are none. Only escapes inside strings count.
std::optional<std::string> withoutLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // the escaped character
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<JSON> ParseFirst(std::string_view text) {
  // Checked before parsing: the parser itself copes with any depth, but what the caller
  // then does with the value may not.
  if (nestsDeeperThan(text, kMaxJSONDepth)) return Fail(JSONTooDeep());
  auto mended = withoutLoneSurrogates(text);
  // Stream extraction reads one value and leaves the rest of the input alone.
  std::istringstream in{mended ? std::move(*mended) : std::string(text)};
  try {
    JSON v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Fail(parseError(e, text));
  }
}

Result<JSON> ParseWhole(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJSONDepth)) return Fail(JSONTooDeep());
  auto mended = withoutLoneSurrogates(text);
  try {
    return mended ? JSON::parse(*mended) : JSON::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(parseError(e, text));
  }
}

std::string_view TypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::boolean: return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return "number";
    case JSON::value_t::string: return "string";
    case JSON::value_t::array: return "array";
    case JSON::value_t::object: return "object";
    default: return "value";
  }
}

namespace json {

const JSON* Find(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

Error TypeError(std::string_view key, const JSON& got, std::string_view want) {
  return Errorf("json: cannot read {} into field {} of type {}", TypeName(got), Quote(key), want);
}

namespace {
const JSON* present(const JSON& obj, std::string_view key) {
  const JSON* v = Find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}
}  // namespace

Result<> Read(const JSON& obj, std::string_view key, std::string& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, bool& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, int64_t& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  // Numbers outside the 64-bit range are refused, never wrapped or converted out of range.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(TypeError(key, *v, "integer"));
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(TypeError(key, *v, "integer"));
}

Result<> Read(const JSON& obj, std::string_view key, int& out) {
  int64_t wide = out;
  if (auto r = Read(obj, key, wide); !r) return r;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return Fail(TypeError(key, *present(obj, key), "integer"));
  out = static_cast<int>(wide);
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, double& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(TypeError(key, *v, "number"));
  out = v->get<double>();
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, std::vector<std::string>& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Fail(TypeError(key, *v, "array of string"));
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(TypeError(key, item, "string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  std::vector<std::string> items;
  if (auto r = Read(obj, key, items); !r) return r;
  out = std::move(items);
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const JSON* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return Fail(TypeError(key, *v, "object"));
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return Fail(TypeError(it.key(), it.value(), "string"));
    items[it.key()] = it.value().get<std::string>();
  }
  out = std::move(items);
  return {};
}

Result<> Read(const JSON& obj, std::string_view key, JSON& out) {
  if (const JSON* v = Find(obj, key)) out = *v;
  return {};
}

}  // namespace json
}  // namespace core
