// Switching the caller's instance of an agent between a local directory ("local") and a
// Docker container ("remote") at run time. The container launch goes on in the
// background and reports its progress on the event bus.

#include "assembly/assembly.h"
#include "backend/docker.h"
#include "backend/local.h"
#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

struct backendRequest {
  std::string Mode;
  std::string SandboxURL;  // empty when absent or null
};

core::Result<backendRequest> decodeBackend(const std::string& body) {
  auto v = readBodyObject(body, "the backend switch");
  if (!v) return core::Fail(v.error());
  backendRequest req;
  using core::json::Read;
  for (auto r : {Read(*v, "mode", req.Mode), Read(*v, "sandbox_url", req.SandboxURL)})
    if (!r) return core::Fail(r.error());
  return req;
}

}  // namespace

void agentHandler::patchBackend(ResponseWriter& w, Request& r, const std::string& agentID) {
  if (r.Method != "PATCH") return http::MethodNotAllowed(w);
  auto req = decodeBackend(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON");
  const std::string u = user(r);
  auto found = deps.Registry->GetOrClone(agentID, u);
  if (!found) return writeJSONError(w, 404, found.error().Text());
  if (req->Mode != "local" && req->Mode != "remote") return writeJSONError(w, 400, "mode must be 'local' or 'remote'");
  agent::Instance& inst = **found;

  // Applying the change releases the instance's backend (removing its container) and
  // gives it the new backend record.
  if (!makeChange(w, r, kBackendSwitch,
                  core::JSON{{"agent_id", agentID}, {"user", u}, {"mode", req->Mode}, {"sandbox_url", req->SandboxURL}}))
    return;

  // The backend itself is made here, so that a container's launch starts now and reports
  // on the event bus; an assembly that came in between is dropped.
  auto building = inst.LockBuild();
  std::shared_ptr<const agent::BackendCfg> record = inst.Config()->Backend;
  if (!record) return writeJSONError(w, 500, "the backend switch was not applied");
  backend::BackendPtr made;
  std::string status;
  if (record->Type == "local") {
    made = backend::NewLocalBackend(record->Workdir, record->MaxOutputBytes, u, record->Timeout,
                                    deps.AppConfig.ShellEnvPass);
    status = "launched";
  } else {
    auto docker = backend::NewDockerBackend(record->ContainerName, assembly::kDefaultWorkdir, record->Timeout,
                                            record->MaxOutputBytes, record->DockerHost, record->Image, u);
    std::shared_ptr<core::EventBus> bus = deps.EventBus;
    docker->LaunchContainerAsync(
        [bus](const std::string& event, const std::string& username) { bus->Broadcast(event + ":" + username); });
    made = std::move(docker);
    status = "launching";
  }
  deps.Backends->Set(agentID, u, made);
  inst.ClearAgent();
  writeJSON(w, 200, core::OrderedJSON{{"agent_id", agentID},
                                      {"backend_type", record->Type},
                                      {"container_error", nullptr},
                                      {"container_status", status},
                                      {"sandbox_url", record->DockerHost.empty()
                                                          ? core::OrderedJSON(nullptr)
                                                          : core::OrderedJSON(record->DockerHost)}});
}

}  // namespace handlers
