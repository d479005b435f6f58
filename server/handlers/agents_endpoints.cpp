// Listing, creating and deleting agents.

#include "assembly/assembly.h"
#include "core/log.h"
#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

// Starts from the registry's info for the instance, then overwrites the hook list with the names
// of the hooks on the instance's built agent (empty when none is built) and the container fields
// with what the stored backend reports.
agent::AgentInfo buildAgentInfo(const agent::Instance& inst, const backend::BackendStore* backends) {
  agent::AgentInfo info = agent::Registry::instanceToInfo(inst);
  info.Hooks.clear();
  if (auto a = inst.Agent())
    for (const auto& h : a->Hooks) info.Hooks.push_back(h->Name());
  // Reset first, so a value from instanceToInfo never survives when there is no backend store, no
  // stored backend, or the backend reports an empty string.
  info.ContainerStatus.reset();
  info.ContainerError.reset();
  if (backends) {
    if (auto b = backends->Get(inst.AgentID, inst.Username)) {
      if (auto s = b->ContainerStatus(); !s.empty()) info.ContainerStatus = s;
      if (auto e = b->ContainerError(); !e.empty()) info.ContainerError = e;
    }
  }
  return info;
}

agent::AgentPtr agentHandler::buildAgent(agent::Instance& inst, const std::string& user) {
  // External tools are passed as a raw pointer that is null when the handler has no external tool
  // store.
  return assembly::BuildAgent(inst, user, assembly::Sources{deps.AppConfig, *deps.Backends, deps.ExternalTools.get(), deps.Threads});
}

void agentHandler::getAgent(ResponseWriter& w, Request& r, const std::string& agentID) {
  const std::string u = user(r);
  auto inst = deps.Registry->GetOrClone(agentID, u);
  // Any failure to fetch or clone the instance is reported as 404, whatever the error.
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  // Built before the info is read, as buildAgentInfo takes the hook names from inst.Agent(); the
  // returned pointer itself is not kept.
  buildAgent(**inst, u);
  writeJSON(w, 200, agent::ToJSON(buildAgentInfo(**inst, deps.Backends.get())));
}

void agentHandler::listAgents(ResponseWriter& w, Request& r) {
  core::OrderedJSON list = core::OrderedJSON::array();
  // Gives an empty array when the caller has no agents.
  for (const auto& info : deps.Registry->ListAgents(user(r))) list.push_back(agent::ToJSON(info));
  writeJSON(w, 200, list);
}

namespace {

// The body of a create request.
struct createRequest {
  std::string AgentID;
  std::string Name;
  core::JSON Model;
  std::string SystemPrompt;
  std::vector<std::string> Tools;
  bool Debug = false;
};

core::Result<createRequest> decodeCreate(const std::string& body) {
  auto v = readBodyObject(body, "the agent definition");
  if (!v) return core::Fail(v.error());
  createRequest req;
  using core::json::Read;
  // All six reads run while the list is built; the loop then returns the first failure in the
  // listed order.
  for (auto r : {Read(*v, "agent_id", req.AgentID), Read(*v, "name", req.Name), Read(*v, "model", req.Model),
                 Read(*v, "system_prompt", req.SystemPrompt), Read(*v, "tools", req.Tools),
                 Read(*v, "debug", req.Debug)})
    if (!r) return core::Fail(r.error());
  return req;
}

}  // namespace

void agentHandler::createAgent(ResponseWriter& w, Request& r) {
  // The template is shared: every user's next instance of the agent is cloned from it.
  if (!requireAdmin(w, r)) return;
  auto req = decodeCreate(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON: " + req.error().Text());
  // When the change cannot be made, the handler returns without writing anything more itself.
  if (!makeChange(w, r, kTemplateChange,
                  core::JSON{{"agent_id", req->AgentID},
                             {"name", req->Name},
                             {"model", req->Model},
                             {"system_prompt", req->SystemPrompt},
                             {"tools", req->Tools},
                             {"debug", req->Debug}}))
    return;
  // Fetched after the change is applied, so the 201 body shows the caller's instance of the new
  // template.
  auto inst = deps.Registry->GetOrClone(req->AgentID, user(r));
  if (!inst) return writeJSONError(w, 404, inst.error().Text());
  writeJSON(w, 201, agent::ToJSON(buildAgentInfo(**inst, deps.Backends.get())));
}

void agentHandler::deleteAgent(ResponseWriter& w, Request& r, const std::string& agentID) {
  std::string u = user(r);
  // Released here, before the change is logged, because applying kInstanceDeleted only forgets the
  // backend object.
  deps.Backends->Remove(agentID, u);
  // The local delete runs first and decides the 404; applying the change deletes again and ignores
  // that result.
  if (auto res = deps.Registry->DeleteInstance(agentID, u); !res) return writeJSONError(w, 404, res.error().Text());
  if (!makeChange(w, r, kInstanceDeleted, core::JSON{{"agent_id", agentID}, {"user", u}})) return;
  w.WriteHeader(204);
}

}  // namespace handlers
