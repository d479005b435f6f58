// Changing which hooks the caller's instance of an agent runs, and the settings of the
// configurable ones, without touching the agent's definition; and the flow view that
// shows how one agent's run is put together.

#include <algorithm>

#include "agent/hook_catalogue.h"
#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

// The decoded PATCH body. Hook names in Add and Remove are checked against the catalogue later, in
// patchHooks.
struct hooksRequest {
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  core::JSON Config;  // an object, or null when absent
};

// All three fields are read before the first failure is reported, and that failure is reported in
// the order add, remove, config. A config that is neither null nor an object is rejected.
core::Result<hooksRequest> decodeHooks(const std::string& body) {
  auto v = readBodyObject(body, "the hook change");
  if (!v) return core::Fail(v.error());
  hooksRequest req;
  using core::json::Read;
  for (auto r : {Read(*v, "add", req.Add), Read(*v, "remove", req.Remove), Read(*v, "config", req.Config)})
    if (!r) return core::Fail(r.error());
  if (!req.Config.is_null() && !req.Config.is_object())
    return core::Fail(core::json::TypeError("config", req.Config, "object"));
  return req;
}

}  // namespace

// Every name is checked before the instance is looked up or any change is made, so one unknown
// hook, e.g. "unknown hook: \"x\"", rejects the whole request with nothing recorded.
void agentHandler::patchHooks(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "PATCH") return http::MethodNotAllowed(w);
  auto req = decodeHooks(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  for (const auto* names : {&req->Add, &req->Remove})
    for (const auto& name : *names)
      if (!agent::FindHook(name)) return writeJSONError(w, 400, "unknown hook: " + core::Quote(name));
  const std::string u = user(r);
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());

  // The change is stored through the feed together with the caller's user, so it applies to the
  // caller's instance and not to the agent's definition.
  if (!makeChange(w, r, kHooksChange,
                  core::JSON{{"agent_id", agentID},
                             {"user", u},
                             {"add", req->Add},
                             {"remove", req->Remove},
                             {"config", req->Config}}))
    return;

  // The names come from the freshly assembled agent, so the reply shows the hooks that will
  // actually run, in run order.
  core::OrderedJSON names = core::OrderedJSON::array();
  for (const auto& h : buildAgent(**inst, u)->Hooks) names.push_back(h->Name());
  writeJSON(w, 200, core::OrderedJSON{{"agent_id", agentID}, {"hooks", std::move(names)}});
}

namespace {

// The names of the hooks that take part in phase, in run order; null when none do.
core::OrderedJSON hooksIn(const std::vector<agent::HookPtr>& hooks, const std::string& phase) {
  // With no hook in the phase, the array stays empty and is returned as null rather than [].
  core::OrderedJSON names = core::OrderedJSON::array();
  for (const auto& h : hooks)
    if (const auto phases = h->Phases(); std::find(phases.begin(), phases.end(), phase) != phases.end())
      names.push_back(h->Name());
  return names.empty() ? core::OrderedJSON(nullptr) : names;
}

}  // namespace

// The steps are fixed, and only their hooks, model and limit come from the caller's assembled
// instance of the agent.
void agentHandler::getFlow(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "GET") return http::MethodNotAllowed(w);
  const std::string u = user(r);
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  agent::AgentPtr a = buildAgent(**inst, u);
  const std::string model = (*inst)->Config()->ModelStr();

  core::OrderedJSON hooks = core::OrderedJSON::array();
  for (const auto& h : a->Hooks) hooks.push_back(core::OrderedJSON{{"name", h->Name()}, {"phases", h->Phases()}});
  // An agent with no hooks reports null here rather than an empty array, matching hooksIn.
  if (hooks.empty()) hooks = nullptr;
  core::OrderedJSON tools = core::OrderedJSON::array();
  for (const auto& t : a->Tools) tools.push_back(t->Name());

  // Keys in ascending order, as every step's object is written.
  using J = core::OrderedJSON;
  J flow = J::array();
  flow.push_back(J{{"hooks", hooksIn(a->Hooks, "before_agent")}, {"step", "before_agent"}});
  // The loop limit is the same constant that is reported at the top level as max_iterations.
  flow.push_back(J{{"max_iterations", agent::kMaxModelCalls}, {"step", "loop_start"}});
  flow.push_back(J{{"hooks", hooksIn(a->Hooks, "modify_request")}, {"step", "modify_request"}});
  flow.push_back(J{{"model", model}, {"step", "model_call"}, {"wraps", hooksIn(a->Hooks, "wrap_model_call")}});
  // Tool calls are shown as running in parallel, wrapped by the hooks of "wrap_tool_call".
  flow.push_back(J{{"parallel", true}, {"step", "tool_execution"}, {"wraps", hooksIn(a->Hooks, "wrap_tool_call")}});
  flow.push_back(J{{"exit_when", "no_tool_calls"}, {"step", "loop_end"}});
  flow.push_back(J{{"step", "done"}});

  writeJSON(w, 200, J{{"agent_id", agentID},
                      {"flow", std::move(flow)},
                      {"hooks", std::move(hooks)},
                      {"max_iterations", agent::kMaxModelCalls},
                      {"model", model},
                      {"tools", std::move(tools)}});
}

}  // namespace handlers
