#pragma once

#include "platform/http_server.h"

namespace pexa {

// GET /api/network/interfaces, /wifi, /wifi/known and /status; POST /api/network/wifi/connect and
// DELETE /api/network/wifi/forget.
void SetupNetworkRoutes(HttpServer& server);

}  // namespace pexa
