#include "services/updater.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pexa {

std::optional<std::string> ParseAptUpgradable(std::string_view output) {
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

AptUpdateChecker::AptUpdateChecker(std::string current_version, std::string failed_updates_file)
    : current_version_(std::move(current_version)), failed_updates_file_(std::move(failed_updates_file)) {}

UpdateResult AptUpdateChecker::RefreshAndCheck() {
  std::string output;
  auto refreshed = RunProcess({"sudo", "apt-get", "update", "-qq"}, {.combine_output = true}, &output);
  if (!refreshed) {
    StdLog(fmt::format("apt-get update returned non-zero (continuing with cached index): {}: {}",
                       refreshed.error().message, output));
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
  if (auto version = ParseAptUpgradable(listed->output)) {
    result.UpdateAvailable = true;
    result.LatestVersion = *version;
  } else if (auto pins = ReadFile(failed_updates_file_)) {
    auto failed = ParsePinnedVersions(*pins);
    if (!failed.empty() && failed.back() != current_version_) result.RetryVersion = failed.back();
  }
  auto cached = std::make_shared<const UpdateResult>(result);
  std::lock_guard lock(mu_);
  cached_ = std::move(cached);
  return result;
}

UpdateResult AptUpdateChecker::GetCachedResult() {
  {
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
  }
  return CheckAptUpgradable();
}

Status AptUpdateChecker::ApplyUpdate(bool retry) {
  const char* unit = retry ? kUpdateRetryUnit : kUpdateUnit;
  std::string output;
  auto started = RunProcess({"sudo", "systemctl", "start", unit}, {.combine_output = true}, &output);
  if (!started) return Failf("failed to start {}: {}: {}", unit, started.error().message, output);
  return Ok();
}

std::shared_ptr<AptUpdateChecker> NewAptUpdateChecker(std::string current_version, std::string failed_updates_file) {
  return std::make_shared<AptUpdateChecker>(std::move(current_version), std::move(failed_updates_file));
}

}  // namespace pexa
