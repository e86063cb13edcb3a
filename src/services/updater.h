#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pexa {

inline constexpr const char* kPackageName = "pexa-client";
inline constexpr const char* kUpdateUnit = "pexa-client-update.service";

struct UpdateResult {
  bool UpdateAvailable = false;
  std::string CurrentVersion;
  std::string LatestVersion;  // "" when none
  std::optional<Error> Err;   // asking apt failed; such a result is never cached
};

// The version on the first line of `apt list --upgradable` output that begins with
// "pexa-client/", when that line has at least two fields; later lines are not looked at.
std::optional<std::string> parseAptUpgradable(std::string_view output);

// Asks apt whether a newer version of the kiosk's own package can be installed and starts the unit
// that installs it. Whether an update exists is apt's word: no versions are compared.
class AptUpdateChecker {
 public:
  explicit AptUpdateChecker(std::string current_version);

  // Refreshes apt's package index (a failure is only logged), then checks.
  UpdateResult RefreshAndCheck();
  // Asks apt without refreshing; caches the answer when apt gave one.
  UpdateResult CheckAptUpgradable();
  // The cached result, or a fresh check when there is none yet.
  UpdateResult GetCachedResult();
  Status ApplyUpdate();

  const std::string& current_version() const { return currentVersion_; }

 private:
  const std::string currentVersion_;
  std::mutex mu_;  // guards cached_ only; apt and systemctl run outside it
  std::shared_ptr<const UpdateResult> cached_;
};

std::shared_ptr<AptUpdateChecker> NewAptUpdateChecker(std::string current_version);

}  // namespace pexa
