#pragma once

#include <chrono>
#include <functional>

#include "platform/error.h"

namespace pexa {

inline constexpr std::chrono::seconds kDeregisterTimeout{10};

// Tells the admin service that this kiosk leaves the fleet, with the configuration's key and base
// URL (the built-in default when it has none; the environment is not consulted).
Status DeregisterFromAdmin(std::chrono::milliseconds timeout = kDeregisterTimeout);

// Returns the kiosk to its factory state: deregisters (best effort), then removes every entry of
// "resources" in name order, stopping at the first that cannot be removed. "resources" itself stays.
// before_deregister runs first, while the key is still valid, to save what can still be saved.
Status PerformFactoryReset(const std::function<void()>& before_deregister = {});

// Before deregistering, while the key still works: one upload of the pending orders and one flush
// of the queued print reports with the configuration's key and base URL. Failures are logged.
void SavePendingBeforeReset();

}  // namespace pexa
