#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/periodic_task.h"
#include "routes/services.h"
#include "services/config.h"

namespace pexa {

inline constexpr std::chrono::minutes kHeartbeatPeriod{1};

// One beat with the service current now; a failure is logged.
void SendHeartbeatNow(Services& services);

// A beat at once, then one every period counted from the start. Keep the task alive.
std::unique_ptr<PeriodicTask> startHeartbeat(Services& services,
                                             std::chrono::steady_clock::duration period = kHeartbeatPeriod);

}  // namespace pexa
