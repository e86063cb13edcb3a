#pragma once

#include <string>

#include "platform/http_server.h"
#include "routes/services.h"

namespace pexa {

// GET /api/update/check, GET /api/update/pending, POST /api/update/apply.
void SetupUpdateRoutes(HttpServer& server, Services& services);

}  // namespace pexa
