#pragma once

#include "platform/http_server.h"

namespace pexa {

// GET /api/display/rotation and POST /api/display/rotate.
void SetupDisplayRoutes(HttpServer& server);

}  // namespace pexa
