/*
 * Finds out through apt whether the kiosk's package has an update, and starts the systemd units
 * that refresh the index or install it. A refresh, and a cache lookup that finds nothing, both end
 * in CheckAptUpgradable, which runs apt, adds what the pin and last-result files say, and replaces
 * the shared cached result under the mutex. The text parsers hold no state and answer unusable
 * input with an empty or null value.
 */
#include "services/updater.h"

#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pexa {

std::optional<std::string> ParseAptUpgradable(std::string_view output) {
  // The slash ends the package name, so a line for a longer name such as "pexa-client-data/" does
  // not match.
  const std::string prefix = std::string(kPackageName) + "/";
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.starts_with(prefix)) {
      auto fields = Fields(line);
      if (fields.size() >= 2) return std::string(fields[1]);
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> ParsePinnedVersions(std::string_view preferences) {
  std::vector<std::string> versions;
  for (auto line : Split(preferences, '\n')) {
    auto fields = Fields(line);
    if (fields.size() == 3 && fields[0] == "Pin:" && fields[1] == "version") versions.emplace_back(fields[2]);
  }
  return versions;
}

Json ParseLastUpdate(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return Json();
  Json record = Json::object();
  // All five keys must be present as strings: one missing or of another type makes the whole
  // record null, and other keys are dropped.
  for (const char* key : {"result", "from", "version", "reason", "at"}) {
    auto field = parsed->find(key);
    if (field == parsed->end() || !field->is_string()) return Json();
    record[key] = *field;
  }
  return record;
}

Status StartUnit(const std::string& unit) {
  std::string output;
  auto started = RunProcess({"systemctl", "--no-ask-password", "start", unit}, {.combine_output = true}, &output);
  if (!started) return Failf("failed to start {}: {}: {}", unit, started.error().message, output);
  return Ok();
}

AptUpdateChecker::AptUpdateChecker(std::string current_version, std::string failed_updates_file,
                                   std::string last_update_file)
    : current_version_(std::move(current_version)),
      failed_updates_file_(std::move(failed_updates_file)),
      last_update_file_(std::move(last_update_file)) {}

UpdateResult AptUpdateChecker::RefreshAndCheck() {
  if (auto refreshed = StartUnit(kAptRefreshUnit); !refreshed) {
    StdLog(
        fmt::format("apt-get update returned non-zero (continuing with cached index): {}", refreshed.error().message));
  }
  return CheckAptUpgradable();
}

UpdateResult AptUpdateChecker::CheckAptUpgradable() {
  UpdateResult result{.CurrentVersion = current_version_};
  std::string output;
  auto listed = RunProcess({"apt", "list", "--upgradable"}, {.combine_output = true}, &output);
  if (!listed) {
    result.Err = Error{fmt::format("apt list --upgradable failed: {}: {}", listed.error().message, output)};
    return result;
  }
  // An offer from apt wins, and the pins are read only without one.
  if (auto version = ParseAptUpgradable(listed->output)) {
    result.UpdateAvailable = true;
    result.LatestVersion = *version;
  } else if (auto pins = ReadFile(failed_updates_file_)) {
    auto failed = ParsePinnedVersions(*pins);
    // Only the last pin counts: with pins 1.4 then 1.5 and 1.5 running, there is no retry version,
    // and 1.4 is not considered.
    if (!failed.empty() && failed.back() != current_version_) result.RetryVersion = failed.back();
  }
  if (auto record = ReadFile(last_update_file_)) result.LastUpdate = ParseLastUpdate(*record);
  // A failed apt call has returned above, so the earlier cached answer survives it.
  auto cached = std::make_shared<const UpdateResult>(result);
  std::lock_guard lock(mu_);
  cached_ = std::move(cached);
  return result;
}

UpdateResult AptUpdateChecker::GetCachedResult() {
  {
    // The lock must end before CheckAptUpgradable, which takes the same non-recursive mutex. Two
    // callers that find the cache empty may therefore both run apt.
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
  }
  return CheckAptUpgradable();
}

Status AptUpdateChecker::ApplyUpdate(bool retry) { return StartUnit(retry ? kUpdateRetryUnit : kUpdateUnit); }

std::shared_ptr<AptUpdateChecker> NewAptUpdateChecker(std::string current_version, std::string failed_updates_file,
                                                      std::string last_update_file) {
  return std::make_shared<AptUpdateChecker>(std::move(current_version), std::move(failed_updates_file),
                                            std::move(last_update_file));
}

}  // namespace pexa
