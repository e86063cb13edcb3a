#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

inline constexpr const char* kPackageName = "pexa-client";
inline constexpr const char* kUpdateUnit = "pexa-client-update.service";
// The same update, started by an operator: it first allows again the version most recently rolled back.
inline constexpr const char* kUpdateRetryUnit = "pexa-client-update-retry.service";
// Where the update unit pins away the versions it rolled back on this kiosk, most recent last.
inline constexpr const char* kFailedUpdatesFile = "/etc/apt/preferences.d/pexa-client-failed";
// Refreshes apt's index as root; a oneshot unit, so starting it returns once the index is fresh.
inline constexpr const char* kAptRefreshUnit = "pexa-client-apt-refresh.service";
// Where the update unit records the outcome of the last update.
inline constexpr const char* kLastUpdateFile = "/var/lib/pexa-client-update/last-result.json";

struct UpdateResult {
  bool UpdateAvailable = false;
  std::string CurrentVersion;
  std::string LatestVersion;  // "" when none
  // When apt offers nothing: the version most recently rolled back on this kiosk, which only an
  // operator's retry takes again; "" when there is none.
  std::string RetryVersion;
  std::optional<Error> Err;  // asking apt failed; such a result is never cached
  // The update unit's record of the last update (result, from, version, reason, at); null when
  // there is none or it does not parse.
  Json LastUpdate;

  // What an update started now would install: a retry takes the rolled-back version, unless apt
  // offers a newer one, which the run takes.
  const std::string& VersionToInstall(bool retry) const {
    return retry && !RetryVersion.empty() ? RetryVersion : LatestVersion;
  }
};

// The update unit's record, with only the keys the setup screen shows, each a string; null when
// the text is not such a record.
Json ParseLastUpdate(std::string_view text);

// The version on the first line of `apt list --upgradable` output that begins with
// "pexa-client/", when that line has at least two fields; later lines are not looked at.
std::optional<std::string> ParseAptUpgradable(std::string_view output);

// The versions of an apt preferences file's "Pin: version V" lines, in file order.
std::vector<std::string> ParsePinnedVersions(std::string_view preferences);

// Asks apt whether a newer version of the kiosk's own package can be installed and starts the unit
// that installs it. Whether an update exists is apt's word: no versions are compared.
class AptUpdateChecker {
 public:
  explicit AptUpdateChecker(std::string current_version, std::string failed_updates_file = kFailedUpdatesFile,
                            std::string last_update_file = kLastUpdateFile);

  // Refreshes apt's package index through its unit (a failure is only logged), then checks.
  UpdateResult RefreshAndCheck();
  // Asks apt without refreshing; caches the answer when apt gave one.
  UpdateResult CheckAptUpgradable();
  // The cached result, or a fresh check when there is none yet.
  UpdateResult GetCachedResult();
  // Starts the update unit; with retry, the operator's unit, which takes a rolled-back version again.
  Status ApplyUpdate(bool retry = false);

  const std::string& CurrentVersion() const { return current_version_; }

 private:
  const std::string current_version_;
  const std::string failed_updates_file_;
  const std::string last_update_file_;
  std::mutex mu_;  // guards cached_ only; apt and systemctl run outside it
  std::shared_ptr<const UpdateResult> cached_;
};

std::shared_ptr<AptUpdateChecker> NewAptUpdateChecker(std::string current_version,
                                                      std::string failed_updates_file = kFailedUpdatesFile,
                                                      std::string last_update_file = kLastUpdateFile);

// Starts a root unit the way the service may: systemd asks polkit, whose rule lets the service's
// user start exactly its own units. No password prompt is waited for.
Status StartUnit(const std::string& unit);

}  // namespace pexa
