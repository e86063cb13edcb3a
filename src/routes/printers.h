#pragma once

#include "platform/http_server.h"

namespace pexa {

// GET /api/printers, POST /api/printers/test-specific, /test-photo and /network-info-specific.
void SetupPrinterRoutes(HttpServer& server);

}  // namespace pexa
