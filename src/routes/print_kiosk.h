#pragma once

#include "platform/http_server.h"
#include "routes/services.h"

namespace pexa {

// GET /api/lookup-order, POST /api/print-order and GET /api/kiosks, in that order.
void SetupPrintKioskRoutes(HttpServer& server, Services& services);

}  // namespace pexa
