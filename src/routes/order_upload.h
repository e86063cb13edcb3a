#pragma once

#include "platform/http_server.h"
#include "routes/services.h"
#include "services/orders.h"

namespace pexa {

// POST /api/orders/upload and GET /api/orders/upload/status.
void SetupOrderUploadRoutes(HttpServer& server, Services& services);

}  // namespace pexa
