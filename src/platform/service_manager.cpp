/*
 * Passes state strings to systemd and reads the watchdog interval through libsystemd.
 */
#include "platform/service_manager.h"

#include <cstdint>
#include <string>

#include <systemd/sd-daemon.h>

namespace pexa {

void NotifyServiceManager(std::string_view state) { ::sd_notify(0, std::string(state).c_str()); }

std::chrono::microseconds WatchdogPeriod() {
  std::uint64_t usec = 0;
  // Zero means no watchdog, a negative value an error; both give zero.
  if (::sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace pexa
