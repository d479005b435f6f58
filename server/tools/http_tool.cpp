#include "tools/http_tool.h"

#include <cctype>
#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace tools {
namespace {

// The URL's scheme in lower case, or "" when the text does not start with one.
std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
    scheme.push_back(static_cast<char>(std::tolower(u)));
  }
  return scheme;
}

bool hasControlCharacter(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

core::Result<std::string> HTTPTool::Execute(const core::Context& ctx, const JSON& args) {
  // Writing cannot fail: arguments come from parsed JSON and invalid UTF-8 is replaced.
  OrderedJSON payload = OrderedJSON::object();
  payload["args"] = args;
  payload["name"] = ToolName;

  // The name is joined as it is: the caller chose both the base URL and the name.
  std::string url = CallbackURL + "/tools/" + ToolName;
  if (hasControlCharacter(url))
    return core::Fail(core::Errorf("http_tool: create request: parse {}: invalid control character in URL",
                                   core::Quote(url)));
  // Only HTTP(S): the client library would otherwise read local files or speak other
  // protocols on a caller's say-so, and the answer would reach the model.
  if (std::string scheme = schemeOf(url); scheme != "http" && scheme != "https")
    return core::Fail(core::Errorf("http_tool: call {}: Post {}: unsupported protocol scheme {}", ToolName,
                                   core::Quote(url), core::Quote(scheme)));
  if (!Client) return core::Fail("http_tool: create request: no HTTP client");

  core::http::Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Headers.push_back({"Content-Type", "application/json"});
  req.Body = core::Dump(payload);
  req.Timeout = Timeout;

  auto resp = Client->Do(ctx, req);
  if (!resp) return core::Fail(core::Errorf("http_tool: call {}: {}", ToolName, resp.error()));

  auto body = (*resp)->ReadAll(kMaxCallbackAnswer);
  if (!body) return core::Fail(core::Errorf("http_tool: read response: {}", body.error()));

  int status = (*resp)->Status();
  if (status != 200) return core::Fail(core::Errorf("http_tool: {} returned {}: {}", ToolName, status, *body));

  auto parsed = core::ParseFirst(*body);
  if (!parsed) return core::Fail(core::Errorf("http_tool: parse response: {}", parsed.error()));
  std::string result, failure;
  if (!parsed->is_object() && !parsed->is_null())
    return core::Fail(core::Errorf("http_tool: parse response: json: cannot read {} into the callback answer object",
                                   core::TypeName(*parsed)));
  if (parsed->is_object()) {
    if (auto r = core::json::Read(*parsed, "result", result); !r)
      return core::Fail(core::Errorf("http_tool: parse response: {}", r.error()));
    if (auto r = core::json::Read(*parsed, "error", failure); !r)
      return core::Fail(core::Errorf("http_tool: parse response: {}", r.error()));
  }
  if (!failure.empty()) return core::Fail(core::Errorf("http_tool: {}: {}", ToolName, failure));
  return result;
}

HTTPToolPtr NewHTTPTool(std::string name, std::string desc, JSON params, std::string callbackURL) {
  auto tool = std::make_shared<HTTPTool>();
  tool->ToolName = std::move(name);
  tool->ToolDesc = std::move(desc);
  tool->ToolParams = std::move(params);
  tool->CallbackURL = std::move(callbackURL);
  tool->Client = core::http::NewClient();
  return tool;
}

}  // namespace tools
