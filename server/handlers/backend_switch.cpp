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

constexpr double kSwitchTimeoutSeconds = 120;
constexpr int64_t kSwitchOutputLimit = 100000;
constexpr const char* kSwitchImage = "python:3.11-slim";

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
  agent::Instance& inst = **found;

  // No assembly of this instance runs while its backend changes hands.
  auto building = inst.LockBuild();
  deps.Backends->Remove(agentID, u);

  auto record = std::make_shared<agent::BackendCfg>();
  backend::BackendPtr made;
  std::string status;
  if (req->Mode == "local") {
    auto current = inst.Config()->Backend;
    std::string base = current && !current->Workdir.empty() ? current->Workdir : assembly::kDefaultWorkdir;
    made = backend::NewLocalBackend(base, kSwitchOutputLimit, u, kSwitchTimeoutSeconds, deps.AppConfig.ShellEnvPass);
    record->Type = "local";
    record->Workdir = base;
    status = "launched";
  } else if (req->Mode == "remote") {
    std::string container = assembly::kContainerNamePrefix + u;
    auto docker = backend::NewDockerBackend(container, assembly::kDefaultWorkdir, kSwitchTimeoutSeconds,
                                            kSwitchOutputLimit, req->SandboxURL, kSwitchImage, u);
    record->Type = "docker";
    record->DockerHost = req->SandboxURL;
    record->ContainerName = container;
    std::shared_ptr<core::EventBus> bus = deps.EventBus;
    docker->LaunchContainerAsync(
        [bus](const std::string& event, const std::string& username) { bus->Broadcast(event + ":" + username); });
    made = std::move(docker);
    status = "launching";
  } else {
    return writeJSONError(w, 400, "mode must be 'local' or 'remote'");
  }

  deps.Backends->Set(agentID, u, made);
  inst.ReplaceBackend(record);  // also drops the assembled agent
  writeJSON(w, 200, core::OrderedJSON{{"agent_id", agentID},
                                      {"backend_type", record->Type},
                                      {"container_error", nullptr},
                                      {"container_status", status},
                                      {"sandbox_url", record->DockerHost.empty()
                                                          ? core::OrderedJSON(nullptr)
                                                          : core::OrderedJSON(record->DockerHost)}});
}

}  // namespace handlers
