#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

// The state directory and the files the kiosk keeps in it, relative to the working directory.
inline constexpr const char* kResourcesDir = "resources";
inline constexpr const char* kConfigPath = "resources/config.json";
inline constexpr const char* kManifestPath = "resources/manifest.json";

// The built-in admin service base URL (a build setting).
inline constexpr const char* kDefaultAdminURL = PEXA_DEFAULT_ADMIN_URL;

struct KioskConfig {
  std::string APIKey;
  std::string SiteID;
  std::string BaseURL;
  std::string KioskType;
  std::int64_t KioskNumber = 0;
};

Status DecodeValue(const Json& value, KioskConfig& out);
OrderedJson ToJson(const KioskConfig& config);

// The admin service settings an admin-facing service holds; never stored.
struct SyncConfig {
  std::string BaseURL;
  std::string APIKey;
  std::string SiteID;
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

Result<KioskConfig> LoadConfig();
Status SaveConfig(const KioskConfig& config);
bool IsConfigured();
// The kiosk number of the configuration; 0 when there is none.
std::int64_t ConfiguredKioskNumber();
bool HasManifest();
bool NeedsRegistration();

// What the screens ask first: enrolled or not, with a catalogue or not, and what kind of kiosk.
struct KioskStatus {
  bool NeedsRegistration = true;
  bool IsConfigured = false;
  bool HasManifest = false;
  std::optional<KioskConfig> Config;  // when the configuration reads
};
KioskStatus GetKioskStatus();

// The admin settings each user takes: the configuration file, else the environment
// (PEXA_ADMIN_URL, PEXA_API_KEY, PEXA_SITE_ID; empty counts as unset), else the built-in default.
SyncConfig ResolveSyncSettings();
SyncConfig ResolveHeartbeatSettings();
SyncConfig ResolveOrderUploadSettings();
SyncConfig ResolvePrintStatusSettings();
SyncConfig ResolveRegistrationSettings();
// Rebuilt after enrolment from the configuration just saved.
SyncConfig ResolveSyncSettingsFrom(const KioskConfig& config);
SyncConfig ResolveHeartbeatSettingsFrom(const KioskConfig& config);
// Order lookup at the admin service and deregistration, at each call: the file only (the
// environment is not consulted); an error when the file has no API key.
Result<SyncConfig> ResolvePerCallSettings();

// HTTP time-outs of the admin-facing users.
inline constexpr std::chrono::seconds kSyncTimeout{30};
inline constexpr std::chrono::seconds kHeartbeatTimeout{10};
inline constexpr std::chrono::seconds kOrderUploadTimeout{30};
inline constexpr std::chrono::seconds kPrintStatusTimeout{15};
inline constexpr std::chrono::seconds kRegistrationTimeout{30};
// Reply body cap of the health probe and the order lookup (a single order or status): a device at a
// listed address that answers with an endless body cannot take the kiosk's memory.
inline constexpr std::size_t kSmallReplyLimit = 64 << 10;

}  // namespace pexa
