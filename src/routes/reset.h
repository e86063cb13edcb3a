#pragma once

#include <chrono>
#include <functional>

#include "platform/http_server.h"
#include "platform/process.h"
#include "routes/services.h"

namespace pexa {

// How the process ends after a successful reset; tests replace it.
using ExitFunction = std::function<void(int status)>;

// POST /api/reset: factory reset; on success the sync and registration references are emptied,
// the reply goes out and the process ends with status 0 after `delay`.
void SetupResetRoutes(HttpServer& server, Services& services, ExitFunction exit = ExitNow,
                      std::chrono::milliseconds delay = std::chrono::seconds(1));

}  // namespace pexa
