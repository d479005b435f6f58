/*
 * Builds the agent's built-in tools: an internet search, added only with an API key; a calculator
 * for one number, one binary operation or a sqrt; and a clock. The tools hand back problems as
 * text starting with "Error" rather than as a failed Result. calculate rests on parseNumber's
 * strict literal grammar. The search posts a JSON request and turns the reply into Answer and
 * Sources text for the model.
 */
#include "tools/builtin.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "hooks/text_util.h"

namespace tools {

namespace {

using core::JSON;

// A JSON Schema object with one required string property, for the tools that take a single text
// argument.
JSON stringParamSchema(const std::string& name, const std::string& description) {
  return JSON{{"type", "object"},
              {"properties", {{name, {{"type", "string"}, {"description", description}}}}},
              {"required", JSON::array({name})}};
}

// A 64-bit float literal, strictly: optional sign, digits with an optional point and
// exponent, or inf / infinity (optionally signed) / nan in any letter case. The whole text
// must be the literal; a finite literal beyond the float range is not a number.
std::optional<double> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  // Infinity is accepted with either sign and returned as is; the range check below only rejects
  // finite literals that overflow.
  if (core::EqualFoldASCII(body, "inf") || core::EqualFoldASCII(body, "infinity"))
    return neg ? -HUGE_VAL : HUGE_VAL;
  // NaN is taken only unsigned: "-nan" falls through to the digit scan, finds no digits and is
  // rejected.
  if (i == 0 && core::EqualFoldASCII(body, "nan")) return std::nan("");

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // digits counts the whole and fraction parts together, so "5." and ".5" pass while "." alone
  // does not.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Anything left over rejects the text, such as "1.5x" or a leading space.
  if (i != s.size()) return std::nullopt;

  std::string text(s);  // strtod needs a terminated text; the syntax is checked above
  double v = std::strtod(text.c_str(), nullptr);
  // Written infinities were handled above, so an infinite result here means overflow: "1e400"
  // gives nothing. Tiny values such as "1e-400" are not rejected.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

std::string formatSeconds(std::time_t t, bool utc) {
  struct tm tm {};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC; a local zone at UTC also gets "Z".
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // For -19800 seconds: sign '-', 19800 / 3600 = 5 hours, (19800 % 3600) / 60 = 30 minutes, giving
  // "-05:30".
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

core::Result<std::string> readStringField(const JSON& obj, std::string_view key) {
  std::string out;
  if (auto r = core::json::Read(obj, key, out); !r) return core::Fail(r.error());
  return out;
}

// The search answer as text for the model.
core::Result<std::string> formatSearchResults(const JSON& body) {
  // A null body counts as an empty object and gives just the Sources header; any other non-object
  // fails with a JSON type error.
  if (!body.is_object() && !body.is_null())
    return core::Fail(core::Error(fmt::format("json: cannot read {} into object", core::TypeName(body))));
  std::string out;
  if (body.is_null()) return std::string("Sources:\n");
  core::Result<std::string> answer = readStringField(body, "answer");
  if (!answer) return core::Fail(answer.error());
  if (!answer->empty()) out += "Answer: " + *answer + "\n\n";
  out += "Sources:\n";
  const JSON* results = core::json::Find(body, "results");
  // Missing or null results end the text after the header.
  if (!results || results->is_null()) return out;
  if (!results->is_array()) return core::Fail(core::json::TypeError("results", *results, "array"));
  for (const JSON& r : *results) {
    if (r.is_null()) {
      out += "- []()\n  \n\n";
      continue;
    }
    if (!r.is_object()) return core::Fail(core::json::TypeError("results", r, "object"));
    std::string fields[3];
    const char* keys[3] = {"title", "url", "content"};
    for (int i = 0; i < 3; ++i) {
      core::Result<std::string> f = readStringField(r, keys[i]);
      if (!f) return core::Fail(f.error());
      fields[i] = std::move(*f);
    }
    // Title T, url U and content C give "- [T](U)", then C indented by two spaces, then a blank
    // line.
    out += fmt::format("- [{}]({})\n  {}\n\n", fields[0], fields[1], fields[2]);
  }
  return out;
}

}  // namespace

std::string calculate(std::string_view expression) {
  const std::string_view e = hooks::trimSpace(expression);

  constexpr std::string_view sqrtOpen = "sqrt(";
  // The text must be "sqrt(" plus at least a closing ')'. The inside is parsed strictly, so spaces
  // within the parentheses make it invalid.
  if (e.size() >= sqrtOpen.size() + 1 && e.substr(0, sqrtOpen.size()) == sqrtOpen && e.back() == ')') {
    std::optional<double> x = parseNumber(e.substr(sqrtOpen.size(), e.size() - sqrtOpen.size() - 1));
    if (!x) return "Error: invalid number in sqrt";
    return core::FormatG(std::sqrt(*x));
  }

  // At most one binary operator is evaluated. Operators are tried in this order, each at its first
  // position from 1, and the first split where both sides parse wins. For "2*-3", '-' gives "2*"
  // and "3", which fails; then '*' gives 2 and -3, so -6. "1-2-3" finds no valid split and ends in
  // the error below.
  for (char op : {'+', '-', '*', '/', '^', '%'}) {
    // Position 0 is never an operator, so a leading sign stays with its number.
    size_t pos = e.size() > 1 ? e.find(op, 1) : std::string_view::npos;
    if (pos == std::string_view::npos) continue;
    std::optional<double> left = parseNumber(hooks::trimSpace(e.substr(0, pos)));
    std::optional<double> right = parseNumber(hooks::trimSpace(e.substr(pos + 1)));
    if (!left || !right) continue;
    double a = *left, b = *right, v = 0;
    switch (op) {
      case '+': v = a + b; break;
      case '-': v = a - b; break;
      case '*': v = a * b; break;
      case '/':
        if (b == 0) return "Error: division by zero";
        v = a / b;
        break;
      case '^': v = std::pow(a, b); break;
      case '%': v = std::fmod(a, b); break;
    }
    return core::FormatG(v);
  }

  // With no operator split, a lone number is returned in FormatG's form.
  if (std::optional<double> x = parseNumber(e)) return core::FormatG(*x);
  return "Error: could not evaluate expression: " + std::string(e);
}

std::string currentDatetime(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(now));  // whole seconds, rounded down
  // The cast can round a time before the epoch up, such as -0.5 s to 0; stepping back makes it -1,
  // the whole second that holds now.
  if (std::chrono::system_clock::from_time_t(t) > now) --t;
  return "UTC: " + formatSeconds(t, true) + "\nLocal: " + formatSeconds(t, false);
}

std::string tavilySearch(const core::Context& ctx, const std::string& apiKey, const std::string& query,
                         const std::string& baseURL, std::chrono::milliseconds timeout) {
  core::OrderedJSON body = core::OrderedJSON::object();
  body["api_key"] = apiKey;
  body["include_answer"] = true;
  body["max_results"] = 5;
  body["query"] = query;
  body["search_depth"] = "basic";

  // An empty base URL falls back to the default. Trailing slashes are cut so the path joins with a
  // single '/'.
  std::string base = baseURL.empty() ? std::string(defaultTavilyBaseURL) : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  core::http::Request req;
  req.Method = "POST";
  req.URL = base + "/search";
  req.Headers.push_back({"Content-Type", "application/json"});
  req.Body = core::Dump(body);
  req.Timeout = timeout;

  core::Result<std::unique_ptr<core::http::Response>> resp = core::http::DefaultClient().Do(ctx, req);
  if (!resp) return "Error: search request failed: " + resp.error().Text();
  // The body is read, up to kMaxSearchAnswer, before the status check, so a failed reply's text
  // can go into its error message.
  core::Result<std::string> text = (*resp)->ReadAll(kMaxSearchAnswer);
  if (!text) return "Error: search request failed: " + text.error().Text();
  std::string bodyText = std::move(*text);
  int status = (*resp)->Status();
  if (status != 200) return fmt::format("Error: search API returned {}: {}", status, bodyText);

  core::Result<JSON> parsed = core::ParseFirst(bodyText);
  if (!parsed) return "Error parsing search results: " + parsed.error().Text();
  core::Result<std::string> out = formatSearchResults(*parsed);
  if (!out) return "Error parsing search results: " + out.error().Text();
  return *out;
}

std::vector<agent::ToolPtr> newBuiltinTools(const std::string& tavilyAPIKey, const std::string& tavilyBaseURL) {
  std::vector<agent::ToolPtr> tools;
  // The search tool exists only when a key is given, so the list holds two or three tools.
  if (!tavilyAPIKey.empty()) {
    tools.push_back(agent::NewFuncTool(
        "internet_search", "Search the internet for information. Returns relevant search results with snippets.",
        stringParamSchema("query", "Search query"),
        [tavilyAPIKey, tavilyBaseURL](const core::Context& ctx, const JSON& args) -> core::Result<std::string> {
          std::string query = hooks::stringArg(args, "query");
          if (query.empty()) return "Error: query is required";
          return tavilySearch(ctx, tavilyAPIKey, query, tavilyBaseURL);
        }));
  }
  tools.push_back(agent::NewFuncTool(
      "calculate", "Evaluate a mathematical expression. Supports basic arithmetic (+, -, *, /, ^, %, sqrt).",
      stringParamSchema("expression", "Mathematical expression to evaluate"),
      [](const core::Context&, const JSON& args) -> core::Result<std::string> {
        std::string expression = hooks::stringArg(args, "expression");
        if (expression.empty()) return "Error: expression is required";
        return calculate(expression);
      }));
  tools.push_back(agent::NewFuncTool(
      "current_datetime", "Get the current date and time in UTC and local timezone.",
      JSON{{"type", "object"}, {"properties", JSON::object()}},
      [](const core::Context&, const JSON&) -> core::Result<std::string> {
        return currentDatetime(std::chrono::system_clock::now());
      }));
  return tools;
}

}  // namespace tools
