// varnd: the agents server process.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <future>
#include <thread>

#include "app.h"
#include "command_line.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/text.h"
#include "http/server.h"

namespace {

// Interrupt and terminate only wake the shutdown task: the handler writes one byte to a
// pipe, whichever thread the signal lands on.
int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

void installStopSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int flags = ::fcntl(signalPipe[0], F_GETFL);
  ::fcntl(signalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void waitStopSignal() {
  char b;
  while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  installStopSignals();

  std::vector<std::string> args(argv, argv + argc);
  auto cmd = server::ParseCommandLine(args);
  if (!cmd.Options) {
    std::fputs(cmd.Output.c_str(), stderr);
    return cmd.ExitCode;
  }

  config::AppConfig cfg = config::LoadAppConfig();
  cfg.ConfigPath = cmd.Options->ConfigPath;
  // State that cannot be kept where the settings say stops start-up: running on memory
  // instead would lose what the operator asked to keep.
  server::AppOptions options;
  auto where = storage::ParseDatabaseURL(cfg.DatabaseURL);
  auto stores = where ? storage::OpenStores(*where, cfg.TraceRetention) : core::Result<storage::Stores>(core::Fail(where.error()));
  if (!stores) {
    core::Logf("Storage error: {}", stores.error());
    return 1;
  }
  core::Logf("State is kept in {}", storage::Describe(*where));
  options.Stores = std::move(*stores);
  auto exportTo = server::TraceExportSettings(cfg);
  if (!exportTo) {
    core::Logf("Trace export error: {}", exportTo.error());
    return 1;
  }
  if (*exportTo) {
    core::Logf("Exporting traces to {}", core::RedactURL((*exportTo)->URL));
    options.TraceExporter = tracing::NewOTLPExporter(std::move(**exportTo));
  }
  auto app = server::NewApp(cfg, std::move(options));
  if (auto warning = server::OpenAccessWarning(app->Config); !warning.empty()) core::Warnf("{}", warning);

  http::HTTPServer srv(app->Root, app->HTTPOptions());

  std::promise<void> stopped;
  std::future<void> stoppedFuture = stopped.get_future();
  std::thread([&srv, &stopped, exporter = app->Deps.TraceExporter, runs = app->Deps.Runs] {
    waitStopSignal();
    core::Logf("Shutting down...");
    srv.Shutdown(std::chrono::seconds(10));
    // Runs left in the background stop and store what they did.
    {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
      runs->Shutdown(ctx);
    }
    // The last runs' traces go out too, unless the collector keeps us waiting.
    if (exporter) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
      if (auto r = exporter->Shutdown(ctx); !r) core::Warnf("trace export: {}", r.error());
    }
    stopped.set_value();
  }).detach();

  std::string addr = server::ListenAddress(app->Config);
  core::Logf("varnd starting on {} (agents={})", addr, app->Registry->TemplateCount());
  if (auto r = srv.Listen(app->Config.Host, app->Config.Port); !r) {
    core::Logf("Server error: {}", r.error());
    std::fflush(stderr);
    _exit(1);
  }
  srv.Serve();
  // The listener is closed: wait for the graceful stop to finish or give up.
  stoppedFuture.wait();
  std::fflush(stdout);
  std::fflush(stderr);
  // Requests still running after the grace period are cut off with the process.
  _exit(0);
}
