#pragma once

#include <chrono>
#include <memory>

#include "platform/http_server.h"
#include "platform/periodic_task.h"
#include "routes/services.h"
#include "services/orders.h"

namespace pexa {

inline constexpr std::chrono::minutes kOrderUploadPeriod{5};

// POST /api/orders/upload and GET /api/orders/upload/status.
void SetupOrderUploadRoutes(HttpServer& server, Services& services);

// The batch upload every period, the first one period after the start. Keep the task alive.
std::unique_ptr<PeriodicTask> startOrderUploader(Services& services,
                                                 std::chrono::steady_clock::duration period = kOrderUploadPeriod);
// One run of the order uploader task, with its log lines.
void RunOrderUploader(Services& services);

}  // namespace pexa
