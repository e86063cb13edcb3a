#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/write_gate.h"
#include "services/config.h"
#include "services/sync.h"

namespace pexa {

// The admin service's answer to a register request.
struct RegisterResponse {
  std::string AuthKey;
  std::string FriendlyName;
  std::string ExpiresAt;  // passed through, never parsed
};
Status DecodeValue(const Json& value, RegisterResponse& out);

// The admin service's answer to a status request; "status" is the front end's to interpret.
struct RegistrationStatusResponse {
  std::string Status;
  std::string APIKey;
  std::string SiteID;
  std::string KioskType;
  std::int64_t KioskNumber = 0;
  std::string Message;
};
Status DecodeValue(const Json& value, RegistrationStatusResponse& out);

// The body of the local completion route.
struct RegistrationCompleteRequest {
  std::string APIKey;
  std::string SiteID;
  std::string KioskType;
  std::int64_t KioskNumber = 0;
};
Status DecodeValue(const Json& value, RegistrationCompleteRequest& out);

// Relays the pairing conversation to the admin service. It holds no pairing state: the front end
// keeps the auth key between steps. No API key is sent; the kiosk has none yet.
class RegistrationService {
 public:
  RegistrationService(std::string base_url, std::chrono::milliseconds timeout);

  Result<RegisterResponse> StartRegistration();
  Result<RegistrationStatusResponse> CheckRegistrationStatus(const std::string& auth_key);

  const std::string& BaseUrl() const { return base_url_; }

 private:
  std::string base_url_;
  HttpClient client_;
};

std::shared_ptr<RegistrationService> NewRegistrationService(std::string base_url);

// A request URL must name an http or https resource before anything is sent; the error reads like
// `parse "ftp://x/y": unsupported protocol scheme "ftp"`.
Status CheckRequestURL(const std::string& url);

// Puts every admin-facing service on the new configuration and returns the sync service to use.
using RebuildAdminServices = std::function<std::shared_ptr<SyncService>(const KioskConfig& config)>;

// Enrolment's last step: saves a fresh configuration (nothing of an earlier enrolment survives)
// with the admin URL of PEXA_ADMIN_URL or the built-in default, has the services rebuilt on it,
// and runs the first sync, whose outcome is returned. Fails with kErrInvalidInput for a request
// without key or site, and when the configuration cannot be saved. The save and the rebuild pass
// the write gate as a writer of `generation`: a factory reset under way holds them off, and one
// that succeeded meanwhile refuses them, so a reset kiosk never comes back enrolled.
Result<SyncResult> CompleteRegistration(const RegistrationCompleteRequest& request, const RebuildAdminServices& rebuild,
                                        std::uint64_t generation = WriteGate::Generation());

}  // namespace pexa
