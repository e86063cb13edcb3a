/*
 * Checks the order kiosks on a periodic task, loading the health service afresh on each tick, so a
 * tick without one does nothing.
 */
#include "routes/kiosk_health.h"

#include "platform/log.h"

namespace pexa {

std::unique_ptr<PeriodicTask> startKioskHealthChecker(Services& services, std::chrono::steady_clock::duration period) {
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAtOnce, [&services] {
    if (auto health = services.kiosk_health.load()) health->CheckAll();
  });
  task->Start();
  LogLine("Kiosk health checker: started (every 30 seconds)");
  return task;
}

}  // namespace pexa
