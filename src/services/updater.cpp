#include "services/updater.h"

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pexa {

std::optional<std::string> parseAptUpgradable(std::string_view output) {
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

AptUpdateChecker::AptUpdateChecker(std::string current_version) : currentVersion_(std::move(current_version)) {}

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
  UpdateResult result{.CurrentVersion = currentVersion_};
  std::string output;
  auto listed = RunProcess({"apt", "list", "--upgradable"}, {.combine_output = true}, &output);
  if (!listed) {
    result.Err = Error{fmt::format("apt list --upgradable failed: {}: {}", listed.error().message, output)};
    return result;
  }
  if (auto version = parseAptUpgradable(listed->output)) {
    result.UpdateAvailable = true;
    result.LatestVersion = *version;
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

Status AptUpdateChecker::ApplyUpdate() {
  std::string output;
  auto started = RunProcess({"sudo", "systemctl", "start", kUpdateUnit}, {.combine_output = true}, &output);
  if (!started) return Failf("failed to start {}: {}: {}", kUpdateUnit, started.error().message, output);
  return Ok();
}

std::shared_ptr<AptUpdateChecker> NewAptUpdateChecker(std::string current_version) {
  return std::make_shared<AptUpdateChecker>(std::move(current_version));
}

}  // namespace pexa
