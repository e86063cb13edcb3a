#pragma once

#include <chrono>
#include <memory>

#include "platform/periodic_task.h"
#include "routes/services.h"

namespace pexa {

// The background tasks. Each reads its service reference afresh at every run, so a service that
// enrolment puts in place is used from the next run on and an empty reference makes a run do
// nothing. Periods are arguments so tests can shorten them; keep the returned task alive.

inline constexpr std::chrono::minutes kOrderUploadPeriod{5};
inline constexpr std::chrono::minutes kHeartbeatPeriod{1};
inline constexpr std::chrono::minutes kSyncPeriod{5};
inline constexpr std::chrono::minutes kPrintStatusFlushPeriod{2};
inline constexpr std::chrono::seconds kKioskHealthPeriod{30};
// How often idle receipt printers are asked for their status.
inline constexpr std::chrono::minutes kPrinterStatusPeriod{1};

// The start-up sync, run to completion before the routes exist.
void runStartupSync(Services& services);

// The batch upload every period, the first one period after the start.
std::unique_ptr<PeriodicTask> startOrderUploader(Services& services,
                                                 std::chrono::steady_clock::duration period = kOrderUploadPeriod);
// One run of the order uploader task, with its log lines.
void RunOrderUploader(Services& services);

// A beat at once, then one every period counted from the start.
std::unique_ptr<PeriodicTask> startHeartbeat(Services& services,
                                             std::chrono::steady_clock::duration period = kHeartbeatPeriod);
// One beat with the service current now; a failure is logged.
void SendHeartbeatNow(Services& services);

// Every period: one sync, then the order-kiosk list refresh; the first one period after the start.
std::unique_ptr<PeriodicTask> startPeriodicSync(Services& services,
                                                std::chrono::steady_clock::duration period = kSyncPeriod);

// Flushes the queue of print reports every period, the first time one period after the start.
std::unique_ptr<PeriodicTask> startPrintStatusFlusher(
    Services& services, std::chrono::steady_clock::duration period = kPrintStatusFlushPeriod);
// One run of the flusher task, with its log line.
void RunPrintStatusFlusher(Services& services);

// Probes the site's order kiosks at once and then every period.
std::unique_ptr<PeriodicTask> startKioskHealthChecker(Services& services,
                                                      std::chrono::steady_clock::duration period = kKioskHealthPeriod);

// Asks the receipt printers that may be asked and no job holds, and resumes a photo queue CUPS
// stopped with photos waiting, at once and then every period.
std::unique_ptr<PeriodicTask> StartPrinterStatusPoller(
    Services& services, std::chrono::steady_clock::duration period = kPrinterStatusPeriod);

}  // namespace pexa
