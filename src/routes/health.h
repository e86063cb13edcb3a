#pragma once

#include "platform/http_server.h"

namespace pexa {

inline constexpr const char* kVersion = PEXA_VERSION;
// A health reply header naming this run of the program.
inline constexpr const char* kInstanceHeader = "X-Kiosk-Instance";

// GET /api/health: liveness and version; print kiosks probe it on their site's order kiosks, and
// the screen after an update waits for a new instance to answer.
void SetupHealthRoute(HttpServer& server);

}  // namespace pexa
