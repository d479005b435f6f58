// Registering, removing and listing the tools agents can be given.

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

// The decoded body of a tool registration; any field missing from the body is left empty.
struct registerRequest {
  std::string Name;
  std::string Description;
  core::JSON Parameters;  // an object, or null when absent
  std::string CallbackURL;
};

// Reads the four keys in turn and fails with the first read error. Empty name or callback_url
// passes here and is rejected by registerTool.
core::Result<registerRequest> decodeRegister(const std::string& body) {
  auto v = readBodyObject(body, "the tool registration");
  if (!v) return core::Fail(v.error());
  registerRequest req;
  using core::json::Read;
  for (auto r : {Read(*v, "name", req.Name), Read(*v, "description", req.Description),
                 Read(*v, "parameters", req.Parameters), Read(*v, "callback_url", req.CallbackURL)})
    if (!r) return core::Fail(r.error());
  // An absent parameters key reads as null and is allowed; any other non-object value, such as a
  // list or a string, is a 400.
  if (!req.Parameters.is_null() && !req.Parameters.is_object())
    return core::Fail(core::json::TypeError("parameters", req.Parameters, "object"));
  return req;
}

}  // namespace

// External tools are offered to every user's agents: only admins change them.
void agentHandler::registerTool(ResponseWriter& w, Request& r) {
  if (!requireAdmin(w, r)) return;
  // Access is checked before the store is, so a non-admin gets the admin failure even when no
  // external tools exist.
  if (!deps.ExternalTools) return writeJSONError(w, 500, "external tools not initialized");
  auto req = decodeRegister(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  if (req->Name.empty()) return writeJSONError(w, 400, "name is required");
  if (req->CallbackURL.empty()) return writeJSONError(w, 400, "callback_url is required");
  // The change is recorded as kToolRegistered with all four fields. When makeChange returns false,
  // this handler writes nothing more and logs nothing.
  if (!makeChange(w, r, kToolRegistered,
                  core::JSON{{"name", req->Name},
                             {"description", req->Description},
                             {"parameters", req->Parameters},
                             {"callback_url", req->CallbackURL}}))
    return;
  // The callback URL is masked in the log.
  core::Logf("Registered external tool {} (callback: {})", core::Quote(req->Name), core::MaskURL(req->CallbackURL));
  writeJSON(w, 200, core::JSON{{"name", req->Name}, {"status", "registered"}});
}

void agentHandler::deregisterTool(ResponseWriter& w, Request& r, const std::string& name) {
  if (!requireAdmin(w, r)) return;
  if (!deps.ExternalTools) return writeJSONError(w, 500, "external tools not initialized");
  // The name must be among the registered names before a removal is recorded, so an unknown name
  // gets 404 and no kToolRemoved change.
  const auto names = deps.ExternalTools->Names();
  if (std::find(names.begin(), names.end(), name) == names.end())
    return writeJSONError(w, 404, "tool " + core::Quote(name) + " not found");
  if (!makeChange(w, r, kToolRemoved, core::JSON{{"name", name}})) return;
  core::Logf("Deregistered external tool {}", core::Quote(name));
  writeJSON(w, 200, core::JSON{{"name", name}, {"status", "deregistered"}});
}

// No admin check: any caller may list tools. The order is fixed: the two builtins, internet_search
// only when a Tavily key is configured, the seven filesystem tools, write_todos, then the external
// names in the order Names() gives them.
void agentHandler::availableTools(ResponseWriter& w, Request& r) {
  core::OrderedJSON tools = core::OrderedJSON::array();
  auto add = [&](const std::string& name, const char* source) {
    tools.push_back(core::OrderedJSON{{"name", name}, {"source", source}});
  };
  add("calculate", "builtin");
  add("current_datetime", "builtin");
  if (!deps.AppConfig.TavilyAPIKey.empty()) add("internet_search", "builtin");
  for (const char* n : {"ls", "read_file", "write_file", "edit_file", "glob", "grep", "execute"}) add(n, "filesystem");
  add("write_todos", "todolist");
  if (deps.ExternalTools)
    for (const auto& n : deps.ExternalTools->Names()) add(n, "external");
  writeJSON(w, 200, core::OrderedJSON{{"tools", std::move(tools)}});
}

}  // namespace handlers
