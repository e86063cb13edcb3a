#pragma once

#include "platform/http_server.h"
#include "routes/services.h"

namespace pexa {

// GET /api/operator/status and POST /api/operator/verify: the PIN step in front of the setup
// screen. Loopback only, like every route the access guard does not open to peers.
void SetupOperatorAccessRoutes(HttpServer& server, Services& services);

}  // namespace pexa
