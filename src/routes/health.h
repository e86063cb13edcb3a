#pragma once

#include "platform/http_server.h"

namespace pexa {

inline constexpr const char* kVersion = PEXA_VERSION;

// GET /api/health: liveness and version; print kiosks probe it on their site's order kiosks.
void SetupHealthRoute(HttpServer& server);

}  // namespace pexa
