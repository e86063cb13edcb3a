/*
 * Loads and saves the kiosk's configuration and derives from it the admin service settings that
 * the other services use. Nothing is cached: each query reads the file again, so a saved change
 * shows at the next call. The Resolve functions differ in which fields the file must hold before
 * it is used and in whether the environment may stand in for it.
 */
#include "services/config.h"

#include "platform/files.h"
#include "platform/process.h"

namespace pexa {

Status DecodeValue(const Json& value, KioskConfig& out) {
  FieldReader r(value, "KioskConfig");
  r("apiKey", out.APIKey)("siteId", out.SiteID)("baseUrl", out.BaseURL)("kioskType", out.KioskType)("kioskNumber",
                                                                                                    out.KioskNumber);
  return r.ReadStatus();
}

// The key and site are written even when empty, while the other fields are left out at their
// defaults and so read back as the same values.
OrderedJson ToJson(const KioskConfig& config) {
  OrderedJson j = OrderedJson::object();
  j["apiKey"] = config.APIKey;
  j["siteId"] = config.SiteID;
  if (!config.BaseURL.empty()) j["baseUrl"] = config.BaseURL;
  if (!config.KioskType.empty()) j["kioskType"] = config.KioskType;
  if (config.KioskNumber != 0) j["kioskNumber"] = config.KioskNumber;
  return j;
}

Result<KioskConfig> LoadConfig() {
  auto text = PEXA_TRY(ReadFile(kConfigPath));
  auto parsed = PEXA_TRY(ParseJson(text));
  // Anything but an object of these fields counts as damaged (an object is also what Go-style
  // decoding of a struct accepts; a bare null leaves the fields empty).
  if (!parsed.is_object() && !parsed.is_null()) return Fail("config: not a JSON object");
  KioskConfig config;
  PEXA_TRY(DecodeValue(parsed, config));
  return config;
}

// The directory comes first because a new kiosk may not have it yet. Mode 0600 keeps the API key
// readable by the owner only.
Status SaveConfig(const KioskConfig& config) {
  PEXA_TRY(MakeDirs(kResourcesDir));
  // Through a temporary file so a power cut never leaves a kiosk with half a configuration.
  return WriteFileAtomic(kConfigPath, DumpPretty(ToJson(config)), 0600);
}

// A missing or damaged file counts as not configured, the same as an empty key or site.
bool IsConfigured() {
  auto config = LoadConfig();
  return config && !config->APIKey.empty() && !config->SiteID.empty();
}

std::int64_t ConfiguredKioskNumber() {
  auto config = LoadConfig();
  return config ? config->KioskNumber : 0;
}

bool HasManifest() { return PathExists(kManifestPath); }

bool NeedsRegistration() { return !IsConfigured() || !HasManifest(); }

namespace {

std::string EnvBaseURL() {
  std::string url = EnvOrEmpty("PEXA_ADMIN_URL");
  return url.empty() ? std::string(kDefaultAdminURL) : url;
}

std::string FileOrEnvBaseURL(const KioskConfig& config) {
  return config.BaseURL.empty() ? EnvBaseURL() : config.BaseURL;
}

// The heartbeat, order upload and print status services: configured when the key is set.
SyncConfig KeyOnlySettings() {
  // The source is chosen as a whole: a file without a key has its base URL ignored too, so a key
  // is not paired with an address from the other source. Only an empty base URL in the file is
  // filled from the environment.
  auto config = LoadConfig();
  if (config && !config->APIKey.empty()) return SyncConfig{FileOrEnvBaseURL(*config), config->APIKey, ""};
  return SyncConfig{EnvBaseURL(), EnvOrEmpty("PEXA_API_KEY"), ""};
}

}  // namespace

SyncConfig ResolveSyncSettings() {
  auto config = LoadConfig();
  // Here the site counts as well: a file with a key but no site is passed over, and all three
  // values come from the environment.
  if (config && !config->APIKey.empty() && !config->SiteID.empty()) return ResolveSyncSettingsFrom(*config);
  return SyncConfig{EnvBaseURL(), EnvOrEmpty("PEXA_API_KEY"), EnvOrEmpty("PEXA_SITE_ID")};
}

SyncConfig ResolveHeartbeatSettings() { return KeyOnlySettings(); }
SyncConfig ResolveOrderUploadSettings() { return KeyOnlySettings(); }
SyncConfig ResolvePrintStatusSettings() { return KeyOnlySettings(); }

// Enrolment has no key or site yet, and a base URL in the file is not consulted.
SyncConfig ResolveRegistrationSettings() { return SyncConfig{EnvBaseURL(), "", ""}; }

// Does not check the key or site, so the caller must pass a configuration that has them.
SyncConfig ResolveSyncSettingsFrom(const KioskConfig& config) {
  return SyncConfig{FileOrEnvBaseURL(config), config.APIKey, config.SiteID};
}

SyncConfig ResolveHeartbeatSettingsFrom(const KioskConfig& config) {
  return SyncConfig{FileOrEnvBaseURL(config), config.APIKey, ""};
}

Result<SyncConfig> ResolvePerCallSettings() {
  auto config = PEXA_TRY(LoadConfig());
  if (config.APIKey.empty()) return Fail("kiosk has no API key");
  // An empty base URL goes straight to the built-in default, unlike in FileOrEnvBaseURL.
  return SyncConfig{config.BaseURL.empty() ? std::string(kDefaultAdminURL) : config.BaseURL, config.APIKey, ""};
}

KioskStatus GetKioskStatus() {
  KioskStatus status{
      .NeedsRegistration = NeedsRegistration(), .IsConfigured = IsConfigured(), .HasManifest = HasManifest()};
  // Config is filled whenever the file reads, even if IsConfigured is false because the key or
  // site is empty.
  if (auto config = LoadConfig()) status.Config = std::move(*config);
  return status;
}

}  // namespace pexa
