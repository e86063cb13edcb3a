#pragma once

#include "platform/http_server.h"

namespace pexa {

// GET /api/manifest: the local manifest with the interface's image paths made absolute.
void SetupManifestRoutes(HttpServer& server);

}  // namespace pexa
