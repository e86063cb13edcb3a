#pragma once

#include "platform/http_server.h"
#include "routes/services.h"

namespace pexa {

// GET /api/status, POST /api/registration/start, GET /api/registration/status,
// POST /api/registration/complete.
void SetupRegistrationRoutes(HttpServer& server, Services& services);

}  // namespace pexa
