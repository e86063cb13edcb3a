#pragma once

#include "platform/http_server.h"

namespace pexa {

inline constexpr const char* kPageAlivePath = "/api/screen/alive";

// POST /api/screen/alive: the kiosk's page says it is alive (every few seconds).
// GET /api/screen/alive: {"silentSeconds": N}, for the screen launcher. Both stay out of the
// access log, which they would otherwise fill.
void SetupScreenRoutes(HttpServer& server);

}  // namespace pexa
