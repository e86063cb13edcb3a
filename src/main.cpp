#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "middleware.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/shutdown.h"
#include "routes/diagnostics.h"
#include "routes/display.h"
#include "routes/health.h"
#include "routes/manifest.h"
#include "routes/network.h"
#include "routes/operator_access.h"
#include "routes/order_upload.h"
#include "routes/orders.h"
#include "routes/print_kiosk.h"
#include "routes/print_status.h"
#include "routes/printers.h"
#include "routes/registration.h"
#include "routes/reset.h"
#include "routes/resources.h"
#include "routes/screen.h"
#include "routes/services.h"
#include "routes/sync.h"
#include "routes/tasks.h"
#include "routes/update.h"
#include "services/config.h"
#include "services/photo_compositor.h"
#include "services/reset.h"

int main() {
  using namespace pexa;

  // The photo font is parsed before anything else, so a broken build stops before serving.
  if (auto font = LoadPhotoFont(); !font) {
    StdLog(font.error().message);
    return 1;
  }

  Logf("Pexa Kiosk {}", kVersion);

  HttpServer server;
  // A stop (an update's restart, a shutdown) takes no new request and lets a receipt that is
  // printing finish; the unit's TimeoutStopSec covers the wait.
  static std::atomic<bool> stop_requested{false};
  // The 20 s count from the stop request, the server's wait for running handlers included.
  static std::atomic<std::chrono::steady_clock::time_point> stop_deadline{};
  HandleStopRequest([&server] {
    LogLine("Stopping: no new requests; waiting for receipts being printed (at most 20 s)");
    NotifyStopping();
    stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    stop_requested = true;
    server.Stop();
  });
  server.Use(AccessGuardMiddleware);
  server.Use(StaticFileMiddleware);

  // Leftovers of a crash: the old state of a reset cut short, temporary files of interrupted
  // writes and photos no spooler job holds.
  FinishInterruptedReset();
  RemoveTempLeftovers("resources");
  RemovePrintJobLeftovers();

  Services services;
  InitSyncService(services);
  InitRegistrationService(services);
  InitOrderUploadService(services);
  InitHeartbeatService(services, kVersion);
  InitKioskHealthService(services);
  InitPrintStatusService(services);
  InitUpdateChecker(services, kVersion);
  InitPrinterStatusService(services);
  InitDiagnosticsService(services, kVersion);
  InitOperatorAccessService(services);
  NoteWatchdogRestart(services);

  if (EnvOrEmpty("PEXA_SYNC_ON_STARTUP") == "true") runStartupSync(services);

  SetupHealthRoute(server);
  SetupScreenRoutes(server);
  SetupManifestRoutes(server);
  SetupResourceRoutes(server);
  SetupPrinterRoutes(server);
  SetupOrderRoutes(server, services);
  SetupNetworkRoutes(server);
  SetupSyncRoutes(server, services);
  SetupRegistrationRoutes(server, services);
  SetupResetRoutes(server, services);
  SetupDisplayRoutes(server);
  SetupOrderUploadRoutes(server, services);
  SetupUpdateRoutes(server, services);
  SetupPrintKioskRoutes(server, services);
  SetupPrintStatusRoutes(server, services);
  SetupDiagnosticsRoutes(server, services);
  SetupOperatorAccessRoutes(server, services);

  auto order_uploader = startOrderUploader(services);
  auto heartbeat = startHeartbeat(services);
  auto periodic_sync = startPeriodicSync(services);
  auto print_status_flusher = startPrintStatusFlusher(services);
  auto kiosk_health_checker = startKioskHealthChecker(services);
  auto printer_status_poller = StartPrinterStatusPoller(services);

  // A development aid to run several kiosks on one machine; a kiosk always uses ":8080".
  std::string address = EnvOrEmpty("PEXA_LISTEN_ADDR");
  if (address.empty()) address = ":8080";
  auto listen = ParseListenAddress(address);
  int port = listen ? listen->port : 8080;
  Logf("Server is running on http://localhost:{}", port);
  auto st = server.Bind(address);
  if (st) {
    NotifyReady();
    auto watchdog = StartServiceWatchdog(services, server.Port());
    // A stop that came before the socket was bound found no server to stop.
    if (!stop_requested) st = server.Serve();
    if (st) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline.load() -
                                                                        std::chrono::steady_clock::now());
      if (!WaitForShutdownHolds(std::max(left, std::chrono::milliseconds(0)))) {
        LogLine("Stopping with a receipt still printing after 20 s");
      }
      EndByStopRequest();
    }
  }
  StdLog("Failed to start server:" + st.error().message);
  return 1;
}
