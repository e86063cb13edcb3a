#pragma once

#include "platform/http_server.h"
#include "routes/services.h"

namespace pexa {

// POST /api/sync, GET /api/sync/status and GET /api/sync/progress.
void SetupSyncRoutes(HttpServer& server, Services& services);

}  // namespace pexa
