#pragma once

#include <chrono>
#include <functional>

#include "platform/error.h"

namespace pexa {

inline constexpr std::chrono::seconds kDeregisterTimeout{10};
// However slow the admin service, the save before deregistering holds the reset no longer.
inline constexpr std::chrono::seconds kPreResetSaveDeadline{5};

// Tells the admin service that this kiosk leaves the fleet, with the configuration's key and base
// URL (the built-in default when it has none; the environment is not consulted).
Status DeregisterFromAdmin(std::chrono::milliseconds timeout = kDeregisterTimeout);

// Where "resources" goes aside in a reset, to be deleted after; a leftover is finished at start.
inline constexpr const char* kResetLeftoverDir = "resources.reset";

// Returns the kiosk to its factory state: deregisters (best effort), then, in one step, renames
// "resources" aside and makes it anew, empty, with the state writers of the running services held
// off meanwhile and kept from writing afterwards; the old tree is deleted after. Where the rename is
// impossible, it removes every entry of "resources" in name order instead, stopping at the first
// that cannot be removed. before_deregister runs first, while the key is still valid, to save what
// can still be saved.
Status PerformFactoryReset(const std::function<void()>& before_deregister = {});

// Before deregistering, while the key still works: one upload of the pending orders and one flush
// of the queued print reports with the configuration's key and base URL, ending within
// kPreResetSaveDeadline however slow the admin service. Failures are logged.
void SavePendingBeforeReset();

// Deletes what a reset cut short left aside; runs at start.
void FinishInterruptedReset();

}  // namespace pexa
