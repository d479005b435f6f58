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

struct hooksRequest {
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  core::JSON Config;  // an object, or null when absent
};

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

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The list followed by each addition not yet in it, in the order of the additions.
std::vector<std::string> mergeStringSlice(std::vector<std::string> list, const std::vector<std::string>& additions) {
  for (const auto& a : additions)
    if (!contains(list, a)) list.push_back(a);
  return list;
}

std::vector<std::string> removeFromSlice(std::vector<std::string> list, const std::vector<std::string>& names) {
  std::erase_if(list, [&](const std::string& s) { return contains(names, s); });
  return list;
}

}  // namespace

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

  {
    // Read, change and store the overrides with no assembly of this instance between.
    auto building = (*inst)->LockBuild();
    agent::HookOverrides next = (*inst)->GetHookOverrides().value_or(agent::HookOverrides{});
    if (!req->Add.empty()) {
      next.Add = mergeStringSlice(std::move(next.Add), req->Add);
      next.Remove = removeFromSlice(std::move(next.Remove), req->Add);
    }
    if (!req->Remove.empty()) {
      next.Remove = mergeStringSlice(std::move(next.Remove), req->Remove);
      next.Add = removeFromSlice(std::move(next.Add), req->Remove);
    }
    if (req->Config.is_object()) {
      if (!next.Config.is_object()) next.Config = core::JSON::object();
      for (const auto& [key, value] : req->Config.items()) next.Config[key] = value;
    }
    if (auto stored = deps.Registry->UpdateHookOverrides(agentID, u, std::move(next)); !stored)
      return writeJSONError(w, 404, stored.error().Text());
  }

  core::OrderedJSON names = core::OrderedJSON::array();
  for (const auto& h : buildAgent(**inst, u)->Hooks) names.push_back(h->Name());
  writeJSON(w, 200, core::OrderedJSON{{"agent_id", agentID}, {"hooks", std::move(names)}});
}

namespace {

// The names of the hooks that take part in phase, in run order; null when none do.
core::OrderedJSON hooksIn(const std::vector<agent::HookPtr>& hooks, const std::string& phase) {
  core::OrderedJSON names = core::OrderedJSON::array();
  for (const auto& h : hooks)
    if (contains(h->Phases(), phase)) names.push_back(h->Name());
  return names.empty() ? core::OrderedJSON(nullptr) : names;
}

}  // namespace

void agentHandler::getFlow(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "GET") return http::MethodNotAllowed(w);
  const std::string u = user(r);
  auto inst = deps.Registry->GetOrClone(agentID, u);
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  agent::AgentPtr a = buildAgent(**inst, u);
  const std::string model = (*inst)->Config()->ModelStr();

  core::OrderedJSON hooks = core::OrderedJSON::array();
  for (const auto& h : a->Hooks) hooks.push_back(core::OrderedJSON{{"name", h->Name()}, {"phases", h->Phases()}});
  if (hooks.empty()) hooks = nullptr;
  core::OrderedJSON tools = core::OrderedJSON::array();
  for (const auto& t : a->Tools) tools.push_back(t->Name());

  // Keys in ascending order, as every step's object is written.
  using J = core::OrderedJSON;
  J flow = J::array();
  flow.push_back(J{{"hooks", hooksIn(a->Hooks, "before_agent")}, {"step", "before_agent"}});
  flow.push_back(J{{"max_iterations", agent::kMaxModelCalls}, {"step", "loop_start"}});
  flow.push_back(J{{"hooks", hooksIn(a->Hooks, "modify_request")}, {"step", "modify_request"}});
  flow.push_back(J{{"model", model}, {"step", "model_call"}, {"wraps", hooksIn(a->Hooks, "wrap_model_call")}});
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
