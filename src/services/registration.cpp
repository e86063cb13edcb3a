/*
 * Carries a kiosk through enrolment with the admin service. StartRegistration obtains an auth key,
 * which the caller passes to CheckRegistrationStatus to follow the pairing; both check the URL,
 * send the request and decode the JSON reply. CompleteRegistration is separate from that
 * conversation: it takes the key and site from its request, saves them, has the services rebuilt
 * and runs the first sync.
 */
#include "services/registration.h"

#include "platform/url.h"
#include "services/config.h"

namespace pexa {

Status DecodeValue(const Json& value, RegisterResponse& out) {
  FieldReader r(value, "RegisterResponse");
  r("authKey", out.AuthKey)("friendlyName", out.FriendlyName)("expiresAt", out.ExpiresAt);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, RegistrationStatusResponse& out) {
  FieldReader r(value, "RegistrationStatusResponse");
  r("status", out.Status)("apiKey", out.APIKey)("siteId", out.SiteID)("kioskType", out.KioskType)(
      "kioskNumber", out.KioskNumber)("message", out.Message);
  return r.ReadStatus();
}

// Does not check that key and site are filled in; CompleteRegistration does that.
Status DecodeValue(const Json& value, RegistrationCompleteRequest& out) {
  FieldReader r(value, "RegistrationCompleteRequest");
  r("apiKey", out.APIKey)("siteId", out.SiteID)("kioskType", out.KioskType)("kioskNumber", out.KioskNumber);
  return r.ReadStatus();
}

Status CheckRequestURL(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // The comparison is case-sensitive, and a URL without a colon fails here with an empty scheme.
  if (scheme != "http" && scheme != "https") {
    return Failf("parse \"{}\": unsupported protocol scheme \"{}\"", url, scheme);
  }
  if (url.size() <= scheme.size() + 3 || url.compare(colon, 3, "://") != 0) {
    return Failf("parse \"{}\": no host in request URL", url);
  }
  return Ok();
}

namespace {

// Decodes a reply body the way every admin reply is read: the first JSON value, unknown keys ignored.
template <typename T>
Result<T> ParseReply(const std::string& body) {
  auto decoded = DecodeJson<T>(body);
  if (!decoded) return Wrap("failed to parse response", decoded.error());
  return decoded;
}

}  // namespace

RegistrationService::RegistrationService(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), client_(timeout) {}

Result<RegisterResponse> RegistrationService::StartRegistration() {
  // The path brings its own leading slash, so a base URL ending in one would double it.
  std::string url = base_url_ + "/api/kiosk/register";
  if (auto st = CheckRequestURL(url); !st) return Wrap("failed to create request", st.error());
  auto res = client_.Post(url, {{"Content-Type", "application/json"}});
  if (!res) return Wrap("failed to contact server", res.error());
  if (res->status != 200 && res->status != 201) return Failf("registration failed with status {}", res->status);
  return ParseReply<RegisterResponse>(res->body);
}

Result<RegistrationStatusResponse> RegistrationService::CheckRegistrationStatus(const std::string& auth_key) {
  // The key has to stay a single path segment; a raw slash in it would change the route.
  std::string url = base_url_ + "/api/kiosk/register/" + EscapePathSegment(auth_key) + "/status";
  if (auto st = CheckRequestURL(url); !st) return Wrap("failed to create request", st.error());
  auto res = client_.Get(url);
  if (!res) return Wrap("failed to contact server", res.error());
  if (res->status != 200) return Failf("status check failed with status {}", res->status);
  return ParseReply<RegistrationStatusResponse>(res->body);
}

std::shared_ptr<RegistrationService> NewRegistrationService(std::string base_url) {
  return std::make_shared<RegistrationService>(std::move(base_url), kRegistrationTimeout);
}

Result<SyncResult> CompleteRegistration(const RegistrationCompleteRequest& request, const RebuildAdminServices& rebuild,
                                        std::uint64_t generation) {
  // Checked before anything is written, so a refused request leaves the saved configuration as it
  // was. Kiosk type and number are not checked.
  if (request.APIKey.empty() || request.SiteID.empty()) {
    return Fail("apiKey and siteId are required", kErrInvalidInput);
  }
  KioskConfig config{.APIKey = request.APIKey,
                     .SiteID = request.SiteID,
                     .BaseURL = ResolveRegistrationSettings().BaseURL,
                     .KioskType = request.KioskType,
                     .KioskNumber = request.KioskNumber};
  std::shared_ptr<SyncService> sync;
  {
    // The gate covers both the save and the rebuild, so a reset cannot fall between them. The
    // inner block ends before Sync, which therefore does not hold the gate during the first sync.
    auto gate = WriteGate::Enter(generation);
    if (!gate) return Fail("Failed to save configuration: the kiosk was reset meanwhile");
    // Returning before the rebuild leaves the running services on their earlier configuration.
    if (auto saved = SaveConfig(config); !saved) return Fail("Failed to save configuration: " + saved.error().message);
    sync = rebuild(config);
  }
  // The configuration is already saved by now, so an error from here on, including a failed first
  // sync, does not undo the enrolment.
  if (!sync) return Fail("Sync service not available after reinitialization");
  return sync->Sync();
}

}  // namespace pexa
