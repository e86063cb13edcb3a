#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/periodic_task.h"
#include "routes/services.h"
#include "services/config.h"

namespace pexa {

inline constexpr std::chrono::minutes kHeartbeatPeriod{1};

// Keeps the version for later rebuilds and builds the heartbeat service from the configuration
// (when it holds a key) or the environment. Prints "Heartbeat service initialized".
void InitHeartbeatService(Services& services, const std::string& version);

// After enrolment: a new service with the record's key, the same version; prints nothing.
void reinitializeHeartbeatService(Services& services, const KioskConfig& config);

// One beat with the service current now; a failure is logged.
void sendHeartbeatNow(Services& services);

// A beat at once, then one every period counted from the start. Keep the task alive.
std::unique_ptr<PeriodicTask> startHeartbeat(Services& services,
                                             std::chrono::steady_clock::duration period = kHeartbeatPeriod);

}  // namespace pexa
