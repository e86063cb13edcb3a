#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/http_server.h"
#include "platform/periodic_task.h"
#include "routes/services.h"
#include "services/diagnostics.h"

namespace pexa {

// How often idle receipt printers are asked for their status.
inline constexpr std::chrono::minutes kPrinterStatusPeriod{1};

// GET /api/diagnostics: the kiosk's health at a glance.
void SetupDiagnosticsRoutes(HttpServer& server, Services& services);

// Asks every ready receipt printer that no job holds, once per period; keep the task alive.
std::unique_ptr<PeriodicTask> StartPrinterStatusPoller(
    Services& services, std::chrono::steady_clock::duration period = kPrinterStatusPeriod);

}  // namespace pexa
