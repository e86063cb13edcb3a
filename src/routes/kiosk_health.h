#pragma once

#include <chrono>
#include <memory>

#include "platform/periodic_task.h"
#include "routes/services.h"

namespace pexa {

inline constexpr std::chrono::seconds kKioskHealthPeriod{30};

// Probes the site's order kiosks at once and then every period. Keep the task alive.
std::unique_ptr<PeriodicTask> startKioskHealthChecker(Services& services,
                                                      std::chrono::steady_clock::duration period = kKioskHealthPeriod);

}  // namespace pexa
