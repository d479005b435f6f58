/*
 * Assembles the server. It loads agent templates, opens stores or falls back to memory, fills the
 * handler dependencies, replays stored changes and links peer processes, then builds the route
 * tree under a CORS wrapper. The helpers cover the listen address, loopback detection for the
 * open-access warning, HTTP options and trace export settings. NewApp must fill the registry,
 * backends, external tools, event bus and run manager before applyStoredChanges, which captures
 * them.
 */
#include "app.h"

#include <filesystem>
#include <map>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "auth/auth.h"
#include "config/agents_file.h"
#include "core/log.h"
#include "core/text.h"
#include "http/cors.h"
#include "http/static_files.h"
#include "metrics_endpoint.h"

namespace server {

using config::AppConfig;
using http::Handler;
using http::Request;
using http::ResponseWriter;

std::string ListenAddress(const AppConfig& cfg) { return fmt::format("{}:{}", cfg.Host, cfg.Port); }

bool IsLoopbackHost(const std::string& host) {
  // "localhost" matches in any letter case. Brackets are stripped so "[::1]" parses. Any other
  // name that is not an IP address counts as not loopback.
  if (core::EqualFoldASCII(host, "localhost")) return true;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

std::string OpenAccessWarning(const AppConfig& cfg) {
  // An empty result means no warning: either a gateway is set or the server listens only on
  // loopback.
  if (!cfg.VarnGatewayURL.empty() || IsLoopbackHost(cfg.Host)) return "";
  return fmt::format(
      "no authentication gateway configured (VARN_GATEWAY_URL is empty) and listening on {}: "
      "every caller is the local admin user",
      ListenAddress(cfg));
}

http::ServerOptions App::HTTPOptions() const {
  http::ServerOptions o;
  o.MaxBodyBytes = Config.MaxBodyBytes;
  o.ReplyHeaders = http::corsHeaders();
  return o;
}

namespace {

// The API's changes go through the stored change log, which is applied over the agents
// file now; with other processes on the same state, their changes and event-bus notices
// arrive through the peer link.
void applyStoredChanges(App& app, const storage::Stores& stores) {
  handlers::Deps& deps = app.Deps;
  // Without a stored log, an in-memory one is used. A failed catch-up only warns and startup goes
  // on.
  auto log = stores.Changes ? stores.Changes : std::make_shared<core::MemoryChangeLog>();
  auto feed = deps.Changes = std::make_shared<handlers::ChangeFeed>(log, app.Registry, deps.Backends, app.ExternalTools);
  if (auto applied = feed->CatchUp(core::Context::Background()); !applied)
    core::Warnf("Failed to apply the stored changes: {}", applied.error());
  else if (*applied > 0)
    core::Logf("Applied {} stored changes to the agents", *applied);
  app.Peers = stores.Peers;
  // Without a peer link there is nothing more to wire; Peers is still copied, possibly null.
  if (!stores.Peers) return;
  std::shared_ptr<core::EventBus> bus = deps.EventBus;
  std::weak_ptr<runs::Manager> runs = deps.Runs;
  // Notices go to the bus, and run messages go to the manager if it still exists; the weak pointer
  // keeps the callback from holding it alive. Any other topic is taken as a sign to catch up on
  // the change log.
  stores.Peers->OnMessage([feed, bus, runs](core::PeerLink::Topic topic, const std::string& payload) {
    if (topic == core::PeerLink::Topic::Notices) return bus->Deliver(payload);
    if (topic == core::PeerLink::Topic::Runs) {
      if (auto manager = runs.lock()) manager->OnPeerMessage(payload);
      return;
    }
    if (auto applied = feed->CatchUp(core::Context::Background()); !applied)
      core::Warnf("Failed to apply another server's changes: {}", applied.error());
  });
  // The bus must not own the link that holds it.
  std::weak_ptr<core::PeerLink> peers = stores.Peers;
  bus->SetRelay([peers](const std::string& notice) {
    if (auto link = peers.lock()) link->Publish(core::PeerLink::Topic::Notices, notice);
  });
}

}  // namespace

std::unique_ptr<App> NewApp(AppConfig cfg, AppOptions options) {
  auto app = std::make_unique<App>();
  app->Config = std::move(cfg);
  const AppConfig& c = app->Config;

  std::map<std::string, agent::AgentConfig> defs;
  // A failed load only warns, and the server starts with no templates.
  if (auto loaded = config::LoadAgentsYAML(c.ConfigPath)) defs = std::move(*loaded);
  else core::Warnf("Failed to load agents.yaml: {}", loaded.error());

  app->Registry = agent::NewRegistry();
  for (auto& [id, def] : defs) {
    app->Registry->RegisterTemplate(id, std::move(def));
    core::Logf("Registered agent template {}", core::Quote(id));
  }

  // Without stores opened by the caller, state is kept in memory.
  if (!options.Stores.Threads || !options.Stores.Traces) options.Stores = *storage::OpenStores({}, c.TraceRetention);
  app->TraceStore = options.Stores.Traces;
  app->Threads = options.Stores.Threads;
  app->ExternalTools = tools::NewToolStore();
  handlers::Deps& deps = app->Deps;
  deps.Registry = app->Registry;
  deps.AppConfig = c;
  // The caller comes from the authenticated user on the request context; with none, it is a
  // default Caller. Admin only when the role is exactly "admin".
  deps.ResolveCaller = [](const Request& r) {
    auto u = auth::userFromContext(r.Ctx);
    return u ? handlers::Caller{u->Username, u->Role == "admin"} : handlers::Caller{};
  };
  deps.TraceStore = app->TraceStore;
  deps.TraceExporter = options.TraceExporter;
  deps.Threads = app->Threads;
  deps.ExternalTools = app->ExternalTools;
  deps.EventBus = core::NewEventBus();
  deps.Backends = backend::NewBackendStore();
  // The caller's run store is used if given. Otherwise a memory store keeps TraceRetention, or
  // kMemoryTraceRetention when that is zero or negative.
  auto runStore = options.Stores.Runs ? options.Stores.Runs
                                      : std::make_shared<runs::MemoryStore>(c.TraceRetention > 0 ? c.TraceRetention
                                                                                                 : storage::kMemoryTraceRetention);
  deps.Runs = std::make_shared<runs::Manager>(runStore, options.Stores.Peers);
  applyStoredChanges(*app, options.Stores);

  app->Outer = std::make_unique<http::Router>();
  app->Inner = std::make_unique<http::Router>();
  // The health handler keeps a raw pointer, valid while App holds Registry.
  agent::Registry* registry = app->Registry.get();
  app->Outer->Handle("/health", [registry](ResponseWriter& w, Request&) {
    http::WriteJSON(w, 200, core::JSON{{"status", "ok"}, {"agents_loaded", registry->TemplateCount()}});
  });
  // Taken from the static front end's subtree on purpose: scrapers ask for this path.
  app->Outer->Handle("/metrics", MetricsEndpoint(c.MetricsPublic));
  if (c.VarnGatewayURL.empty()) {
    // With no gateway configured there is no signed-in user to report, so this answers 501.
    app->Outer->Handle("/auth/me", [](ResponseWriter& w, Request&) { w.WriteHeader(501); });
  }
  handlers::RegisterRoutes(*app->Inner, deps);
  Handler inner = app->Inner->AsHandler();
  // Both the bare path and the subtree are registered, so each goes through the auth middleware to
  // the inner router.
  app->Outer->Handle("/agents/", auth::authMiddleware(c, inner, options.GatewayClient));
  app->Outer->Handle("/agents", auth::authMiddleware(c, inner, options.GatewayClient));

  std::error_code ec;
  // A missing directory, or an error checking it (kept in ec, not thrown), means no static route.
  if (!options.StaticDir.empty() && std::filesystem::is_directory(options.StaticDir, ec)) {
    core::Logf("Serving static files from {}", options.StaticDir);
    app->Outer->Handle("/", http::StaticFiles(options.StaticDir));
  }
  // CORS wraps the whole tree, including health and metrics.
  app->Root = http::corsMiddleware(app->Outer->AsHandler());
  return app;
}

core::Result<std::optional<tracing::OTLPSettings>> TraceExportSettings(const config::AppConfig& cfg) {
  const std::map<std::string, std::string> values{{"OTEL_EXPORTER_OTLP_ENDPOINT", cfg.OTLPEndpoint},
                                                  {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", cfg.OTLPTracesEndpoint},
                                                  {"OTEL_EXPORTER_OTLP_HEADERS", cfg.OTLPHeaders},
                                                  {"OTEL_SERVICE_NAME", cfg.OTLPServiceName}};
  // The lookup sees only these config values, never the real environment. An empty value counts as
  // unset, just like a missing variable.
  return tracing::OTLPSettingsFromEnv([&](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

}  // namespace server
