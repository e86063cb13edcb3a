#pragma once

#include "platform/http_server.h"
#include "routes/services.h"
#include "services/diagnostics.h"

namespace pexa {

// GET /api/diagnostics: the kiosk's health at a glance.
void SetupDiagnosticsRoutes(HttpServer& server, Services& services);

}  // namespace pexa
