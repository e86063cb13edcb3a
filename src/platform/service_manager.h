#pragma once

#include <chrono>
#include <string_view>

namespace pexa {

// The service manager's notifications (systemd's sd_notify). Outside a notify service (no
// NOTIFY_SOCKET in the environment) each call does nothing.
void NotifyServiceManager(std::string_view state);
inline void NotifyReady() { NotifyServiceManager("READY=1"); }
inline void NotifyStopping() { NotifyServiceManager("STOPPING=1"); }
inline void NotifyAlive() { NotifyServiceManager("WATCHDOG=1"); }

// How often the service manager wants a sign of life (WatchdogSec=); zero when it wants none.
std::chrono::microseconds WatchdogPeriod();

}  // namespace pexa
