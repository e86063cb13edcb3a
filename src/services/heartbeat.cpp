/*
 * Sends one empty-bodied POST per call to the admin service, describing the kiosk in headers
 * alone. The call neither repeats nor schedules itself; its caller sets the pace and handles the
 * returned error.
 */
#include "services/heartbeat.h"

#include "services/sync.h"

namespace pexa {

HeartbeatService::HeartbeatService(SyncConfig config, std::string version, std::chrono::milliseconds timeout,
                                   std::function<std::string()> local_address)
    : config_(std::move(config)),
      version_(std::move(version)),
      client_(timeout),
      local_address_(local_address ? std::move(local_address) : GetLocalAddress) {}

Status HeartbeatService::SendHeartbeat() {
  // The key goes out on every beat, empty when none is known, so the admin service sees the
  // unenrolled kiosk too.
  HttpHeaders headers{{"X-API-Key", config_.APIKey}};
  if (!version_.empty()) headers.emplace_back("X-Kiosk-Version", version_);
  // The address is asked for on each beat rather than once at construction, so a changed network
  // address appears in the next one.
  if (std::string address = local_address_(); !address.empty()) headers.emplace_back("X-Kiosk-Address", address);
  auto res = client_.Post(config_.BaseURL + "/api/kiosk/heartbeat", std::move(headers));
  if (!res) return std::unexpected(res.error());
  // Only 200 counts as delivered; another success code such as 204 is reported as a failure too.
  if (res->status != 200) return Failf("heartbeat failed with status {}", res->status);
  return Ok();
}

std::shared_ptr<HeartbeatService> NewHeartbeatService(SyncConfig config, std::string version) {
  return std::make_shared<HeartbeatService>(std::move(config), std::move(version), kHeartbeatTimeout);
}

}  // namespace pexa
