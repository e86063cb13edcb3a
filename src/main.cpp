#include <cstdlib>
#include <string>

#include "middleware.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "routes/health.h"
#include "routes/manifest.h"
#include "routes/order_upload.h"
#include "routes/orders.h"
#include "routes/resources.h"
#include "routes/services.h"
#include "routes/sync.h"
#include "services/config.h"
#include "services/photo_compositor.h"

using namespace pexa;

int main() {
  // The photo font is parsed before anything else, so a broken build stops before serving.
  if (auto font = LoadPhotoFont(); !font) {
    StdLog(font.error().message);
    return 1;
  }

  Logf("Pexa Kiosk {}", kVersion);

  HttpServer server;
  server.Use(AccessGuardMiddleware);
  server.Use(StaticFileMiddleware);

  // Leftovers of a crash: temporary files of interrupted writes and photos no spooler job holds.
  RemoveTempLeftovers("resources");
  RemovePrintJobLeftovers();

  Services services;
  InitSyncService(services);
  InitOrderUploadService(services);

  if (EnvOrEmpty("PEXA_SYNC_ON_STARTUP") == "true") runStartupSync(services);

  SetupHealthRoute(server);
  SetupManifestRoutes(server);
  SetupResourceRoutes(server);
  SetupOrderRoutes(server, services);
  SetupSyncRoutes(server, services);
  SetupOrderUploadRoutes(server, services);

  auto order_uploader = startOrderUploader(services);
  auto periodic_sync = startPeriodicSync(services);

  // A development aid to run several kiosks on one machine; a kiosk always uses ":8080".
  const char* env_address = std::getenv("PEXA_LISTEN_ADDR");
  std::string address = env_address && *env_address ? env_address : ":8080";
  auto listen = ParseListenAddress(address);
  int port = listen ? listen->port : 8080;
  Logf("Server is running on http://localhost:{}", port);
  auto st = server.Listen(address);
  if (!st) {
    StdLog("Failed to start server:" + st.error().message);
    return 1;
  }
  return 0;
}
