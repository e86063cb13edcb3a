#pragma once

#include <chrono>
#include <memory>

#include "platform/http_server.h"
#include "platform/periodic_task.h"
#include "routes/services.h"

namespace pexa {

inline constexpr std::chrono::minutes kPrintStatusFlushPeriod{2};

// POST /api/print-status/flush and GET /api/print-status/queue.
void SetupPrintStatusRoutes(HttpServer& server, Services& services);

// Flushes the queue every period, the first time one period after the start. Keep the task alive.
std::unique_ptr<PeriodicTask> startPrintStatusFlusher(
    Services& services, std::chrono::steady_clock::duration period = kPrintStatusFlushPeriod);
// One run of the flusher task, with its log line.
void RunPrintStatusFlusher(Services& services);

}  // namespace pexa
