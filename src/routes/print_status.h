#pragma once

#include "platform/http_server.h"
#include "routes/services.h"

namespace pexa {

// POST /api/print-status/flush and GET /api/print-status/queue.
void SetupPrintStatusRoutes(HttpServer& server, Services& services);

}  // namespace pexa
