/*
 * Routes every request under "/agents/" to its handler and provides the JSON reply helpers that
 * the handlers share. RegisterRoutes fills in any absent dependencies and only then copies them
 * into one agentHandler, which the mux closure keeps alive. serve strips the prefix, stores a
 * route label with no caller-chosen ids in it, and dispatches on path and method. Fixed names are
 * matched first, then an agent id with its sub-resource; run sub-paths go on to serveRuns.
 */
#include "handlers/handlers.h"

#include "core/log.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

void writeJSON(ResponseWriter& w, int status, const core::JSON& v) { http::WriteJSON(w, status, v); }
void writeJSON(ResponseWriter& w, int status, const core::OrderedJSON& v) { http::WriteJSON(w, status, v); }
// Every error reply has the same shape, e.g. status 404 with {"error":"run not found"}.
void writeJSONError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, core::JSON{{"error", std::string(message)}});
}

// Only the first JSON value of the body is read. A body of "null" becomes {}, while a body of
// "[1]" fails with an error naming its type and what.
core::Result<core::JSON> readBodyObject(const std::string& body, std::string_view what) {
  auto v = core::ParseFirst(body);
  if (!v) return core::Fail(v.error());
  if (v->is_null()) return core::JSON::object();
  if (!v->is_object()) return core::Fail(core::Errorf("json: cannot read {} into {}", core::TypeName(*v), what));
  return v;
}

// With no resolver set, the default Caller applies, so every request counts as the admin user
// "local".
Caller resolveCaller(const Deps& deps, const Request& r) {
  if (deps.ResolveCaller) return deps.ResolveCaller(r);
  return Caller{};
}

bool agentHandler::requireAdmin(ResponseWriter& w, const Request& r) const {
  if (resolveCaller(deps, r).Admin) return true;
  writeJSONError(w, 403, "admin role required");
  return false;
}

// On failure the change is logged with its kind, and its error text goes back to the client as a
// 500.
bool agentHandler::makeChange(ResponseWriter& w, const Request& r, const std::string& kind, core::JSON data) {
  auto made = deps.Changes->Make(r.Ctx, kind, std::move(data));
  if (made) return true;
  core::Warnf("{} change: {}", kind, made.error());
  writeJSONError(w, 500, made.error().Text());
  return false;
}

// Defaults are filled in before agentHandler copies deps, so the handler and the caller's deps
// share the same stores. The change feed is made after the backend store so that it receives that
// store rather than null.
void RegisterRoutes(http::Mux& mux, Deps& deps) {
  if (!deps.EventBus) deps.EventBus = core::NewEventBus();
  if (!deps.Backends) deps.Backends = backend::NewBackendStore();
  if (!deps.Changes)
    deps.Changes = std::make_shared<ChangeFeed>(std::make_shared<core::MemoryChangeLog>(), deps.Registry, deps.Backends,
                                                deps.ExternalTools);
  // Run records are kept up to TraceRetention, or 1000 when that is zero or negative.
  if (!deps.Runs)
    deps.Runs = std::make_shared<runs::Manager>(std::make_shared<runs::MemoryStore>(deps.AppConfig.TraceRetention > 0
                                                                                      ? deps.AppConfig.TraceRetention
                                                                                      : 1000),
                                                nullptr);
  // The closure holds the shared_ptr, so the handler lives as long as the mux route does.
  auto h = std::make_shared<agentHandler>(deps);
  mux.Handle("/agents/", [h](ResponseWriter& w, Request& r) { h->serve(w, r); });
}

namespace {

// The pattern of the route below "/agents/" that p (without that prefix) takes, as the
// request's measurements are labelled: ids become placeholders, so no label carries a
// name a caller chose.
std::string routePattern(std::string_view p) {
  // Paths that are complete routes on their own, compared exactly against p with the prefix
  // removed.
  static constexpr std::string_view kFixed[] = {"events",       "tools/available", "tools/register", "skills/available",
                                                "hooks/available", "messages/test", "invoke",         "stream",
                                                "resume",       "files/download",  "files/upload"};
  // Sub-paths after an agent id that take no further ids.
  static constexpr std::string_view kAgentSubs[] = {"flow",    "hooks",      "invoke",     "resume", "stream",
                                                    "backend", "files/list", "files/read", "runs"};
  // Either an empty path or "/" means the agent collection itself.
  if (p.empty() || p == "/") return "/agents/";
  for (auto f : kFixed)
    if (p == f) return "/agents/" + std::string(f);
  if (p.starts_with("tools/deregister/")) return "/agents/tools/deregister/{tool}";
  if (p == "traces" || p == "traces/") return "/agents/traces";
  if (p.starts_with("traces/")) return "/agents/traces/{trace_id}";
  // No slash means a bare agent id: "a1" gives "/agents/{agent_id}", and so does "a1/".
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return "/agents/{agent_id}";
  std::string_view sub = p.substr(slash + 1);
  if (sub.empty()) return "/agents/{agent_id}";
  for (auto s : kAgentSubs)
    if (sub == s) return "/agents/{agent_id}/" + std::string(s);
  // For "a1/runs/r9/cancel", run is "r9/cancel", so the label is
  // "/agents/{agent_id}/runs/{run_id}/cancel".
  if (sub.starts_with("runs/")) {
    std::string_view run = sub.substr(5);
    if (run.ends_with("/cancel")) return "/agents/{agent_id}/runs/{run_id}/cancel";
    if (run.ends_with("/stream")) return "/agents/{agent_id}/runs/{run_id}/stream";
    return "/agents/{agent_id}/runs/{run_id}";
  }
  // Any path not covered above gets this one fixed label, so unknown ids never become labels.
  return "unmatched";
}

}  // namespace

// "/agents/a1/invoke" is reduced to p = "a1/invoke", and "/agents/" is reduced to an empty p.
void agentHandler::serve(ResponseWriter& w, Request& r) {
  std::string_view p = r.Path;
  if (p.starts_with("/agents")) p.remove_prefix(7);
  if (p.starts_with("/")) p.remove_prefix(1);
  const std::string& m = r.Method;
  // The label is set before dispatch, so it is present even when the handler answers 404 or 405.
  r.Route = routePattern(p);

  if (p.empty() || p == "/") {
    if (m == "GET") return listAgents(w, r);
    if (m == "POST") return createAgent(w, r);
    return http::MethodNotAllowed(w);
  }
  // The fixed names are tested before the agent-id split, so a path equal to one of them never
  // reaches the per-agent routes.
  if (p == "events") return agentEvents(w, r);
  if (p == "tools/available") return availableTools(w, r);
  // With another method this falls through to the split, where agent "tools" with sub "register"
  // matches nothing and gets a 404.
  if (p == "tools/register" && m == "POST") return registerTool(w, r);
  if (p.starts_with("tools/deregister/")) {
    if (m != "DELETE") return http::MethodNotAllowed(w);
    // Here 17 is the length of "tools/deregister/", so the rest is the tool name.
    return deregisterTool(w, r, std::string(p.substr(17)));
  }
  if (p == "skills/available") return availableSkills(w, r);
  if (p == "hooks/available") return availableHooks(w, r);
  if (p == "messages/test") return messagesTest(w, r);
  // Top-level invoke and stream act on the agent "default". Top-level resume passes an empty id,
  // which lets the run belong to any agent.
  if (p == "invoke") return invoke(w, r, "default");
  if (p == "stream") return stream(w, r, "default");
  if (p == "resume") return resume(w, r, "");
  if (p == "files/download") return downloadFile(w, r);
  if (p == "files/upload") return uploadFile(w, r);
  // The remainder after "traces" goes through unchanged, e.g. "traces/t1" passes "/t1".
  if (p.starts_with("traces")) return traces(w, r, std::string(p.substr(6)));

  // "a1/runs/r9" gives agentID "a1" and sub "runs/r9". With no slash, npos takes the whole of p as
  // the id.
  size_t slash = p.find('/');
  std::string agentID(p.substr(0, slash));
  std::string_view sub = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  if (sub.empty()) {
    if (m == "GET") return getAgent(w, r, agentID);
    if (m == "DELETE") return deleteAgent(w, r, agentID);
    return http::MethodNotAllowed(w);
  }
  if (sub == "flow") return getFlow(w, r, agentID);
  if (sub == "hooks") return patchHooks(w, r, agentID);
  if (sub == "invoke") return invoke(w, r, agentID);
  if (sub == "resume") return resume(w, r, agentID);
  // Here 4 is the length of "runs", so rest is "" or starts with "/", e.g. "/r9".
  if (sub == "runs" || sub.starts_with("runs/")) return serveRuns(w, r, agentID, sub.substr(4));
  if (sub == "stream") return stream(w, r, agentID);
  if (sub == "backend") return patchBackend(w, r, agentID);
  if (sub == "files/list") return listFiles(w, r, agentID);
  if (sub == "files/read") return readFile(w, r, agentID);
  http::NotFound(w);
}

// rest is "", "/" or "/id[/action]". "/r9/cancel" gives runID "r9" and action "cancel", and an
// unknown action gets a 404.
void agentHandler::serveRuns(ResponseWriter& w, Request& r, const std::string& agentID, std::string_view rest) {
  if (rest.empty() || rest == "/") return listRuns(w, r, agentID);
  rest.remove_prefix(1);
  size_t slash = rest.find('/');
  const std::string runID(rest.substr(0, slash));
  std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (action.empty()) return getRun(w, r, agentID, runID);
  if (action == "cancel") return cancelRun(w, r, agentID, runID);
  if (action == "stream") return rejoinRun(w, r, agentID, runID);
  http::NotFound(w);
}

}  // namespace handlers
