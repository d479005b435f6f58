#pragma once
// The server process put together from its settings: the registry with the agents
// file's templates, the stores, the handlers' dependencies, the routers with
// authentication in front of the API, the static front end and the cross-origin layer.

#include <memory>
#include <string>

#include "agent/registry.h"
#include "config/settings.h"
#include "core/http_client.h"
#include "handlers/handlers.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "storage/database.h"
#include "tracing/exporter.h"
#include "tracing/trace.h"

namespace server {

struct App {
  config::AppConfig Config;
  std::shared_ptr<agent::Registry> Registry;
  std::shared_ptr<tracing::Store> TraceStore;
  std::shared_ptr<agent::ThreadStore> Threads;
  std::shared_ptr<tools::ToolStore> ExternalTools;
  std::shared_ptr<core::PeerLink> Peers;  // null when no other process shares the state
  handlers::Deps Deps;
  std::unique_ptr<http::Router> Outer;
  std::unique_ptr<http::Router> Inner;
  http::Handler Root;  // the cross-origin layer over the outer router

  // The server settings that follow from the app's settings.
  http::ServerOptions HTTPOptions() const;
};

struct AppOptions {
  std::string StaticDir = "static";
  // Replaces the authentication gateway's client (tests).
  std::shared_ptr<core::http::Client> GatewayClient;
  // The stores opened from the settings' DATABASE_URL; empty ones are kept in memory.
  storage::Stores Stores;
  // Where finished traces are also sent; null: nowhere.
  tracing::ExporterPtr TraceExporter;
};

// The trace exporter's settings from the app's OTEL_* settings: nothing when no
// endpoint is set, an error when they cannot be used.
core::Result<std::optional<tracing::OTLPSettings>> TraceExportSettings(const config::AppConfig& cfg);


// Start-up from the settings on: loads the agents file (a failure is one warning line and
// no templates), registers the templates and builds the handler chain. Logs as start-up
// does.
std::unique_ptr<App> NewApp(config::AppConfig cfg, AppOptions options = {});

// "host:port" as it is logged.
std::string ListenAddress(const config::AppConfig& cfg);

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1).
bool IsLoopbackHost(const std::string& host);

// The warning printed when no gateway is configured and the server listens beyond this
// machine; empty when there is nothing to warn about.
std::string OpenAccessWarning(const config::AppConfig& cfg);

}  // namespace server
