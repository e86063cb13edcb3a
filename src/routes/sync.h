#pragma once

#include <chrono>
#include <memory>

#include "platform/http_server.h"
#include "platform/periodic_task.h"
#include "routes/services.h"

namespace pexa {

// POST /api/sync and GET /api/sync/status.
void SetupSyncRoutes(HttpServer& server, Services& services);

// The start-up sync, run to completion before the routes exist.
void runStartupSync(Services& services);

// Every period (5 minutes; tests shorten it): one sync, then the order-kiosk list refresh, on the
// sync service current at that run (none while the reference is empty). Returns the started task.
std::unique_ptr<PeriodicTask> startPeriodicSync(Services& services,
                                                std::chrono::steady_clock::duration period = std::chrono::minutes(5));

}  // namespace pexa
