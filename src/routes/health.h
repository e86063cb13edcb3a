#pragma once

#include <memory>

#include "platform/http_server.h"
#include "platform/periodic_task.h"
#include "routes/services.h"

namespace pexa {

inline constexpr const char* kVersion = PEXA_VERSION;
// A health reply header naming this run of the program.
inline constexpr const char* kInstanceHeader = "X-Kiosk-Instance";

inline constexpr const char* kWatchdogProbePath = "/api/health/live";

// GET /api/health: liveness and version; print kiosks probe it on their site's order kiosks, and
// the screen after an update waits for a new instance to answer. GET /api/health/live: 204, the
// watchdog's own probe, left out of the access log.
void SetupHealthRoute(HttpServer& server);

// Under a service manager with a watchdog (WatchdogSec=): tells it this program is alive, at a third
// of its period, while the server answers GET /api/health/live on loopback `port` within 5 s and
// the order database opens. Nothing (null) without a watchdog.
std::unique_ptr<PeriodicTask> StartServiceWatchdog(Services& services, int port);

// The unit leaves "watchdog-restart" (the time) in the working directory when its watchdog ended
// the previous run: logged once, shown on the status screen for this run.
void NoteWatchdogRestart(Services& services);

}  // namespace pexa
