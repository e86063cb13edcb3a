#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/time.h"
#include "services/asset_fetch.h"
#include "services/catalogue_publish.h"
#include "services/config.h"
#include "services/manifest.h"

namespace pexa {

inline constexpr const char* kSyncStatePath = "resources/sync-state.json";

// What the last successful sync left: its manifest version and the hash of every asset it holds.
struct SyncState {
  std::string Version;
  Timestamp LastSyncTime = ZeroTime();
  std::string LastResult;
  std::map<std::string, std::string> AssetHashes;  // written with keys in ascending byte order
  // Files of this version whose download failed for a reason a later sync can cure; the next
  // sync fetches them even when the version is unchanged. Written only when not empty.
  std::vector<std::string> FailedAssets;
};

Status DecodeValue(const Json& value, SyncState& out);
OrderedJson ToJson(const SyncState& state);

struct SyncResult {
  bool Success = false;
  bool ManifestOK = false;
  int AssetsTotal = 0;
  int AssetsUpdated = 0;
  std::vector<std::string> AssetsFailed;  // in manifest order
  std::optional<Error> Err;               // the failure that stopped the sync
};

// How far the running (or last) sync's downloads have come: the files to fetch and their sizes as the
// manifest states them; bytes done count as they reach the disk (kept parts of earlier attempts
// included) and files as each finishes. Process-wide, like the sync itself.
struct SyncProgress {
  bool Running = false;
  std::int64_t AssetsDone = 0;
  std::int64_t AssetsTotal = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  std::string CurrentAsset;  // the file being fetched; empty between files
};
SyncProgress GetSyncProgress();

struct VersionResponse {
  std::string Version;
  std::int64_t AssetCount = 0;
};
Status DecodeValue(const Json& value, VersionResponse& out);

// The "http://<address>:8080" at which this kiosk can be reached: the first non-loopback IPv4
// address of the machine's interfaces; empty when there is none.
std::string GetLocalAddress();

// One sync's plan and what became of it: the files to fetch, and the paths staged new on this disk
// or missing from the catalogue for a reason a later sync can cure.
struct SyncRun {
  std::vector<Asset> to_fetch;
  std::set<std::string> fetch_paths;
  std::set<std::string> directories;  // asset paths that name a directory
  std::vector<std::string> written;   // staged files new on this disk: downloaded or copied
  // Their hashes are not recorded, so the next sync fetches them again.
  std::set<std::string> retry;
};

// Keeps the local catalogue in step with the admin service: a version check, then the manifest,
// the changed files downloaded into a staging directory, the unchanged ones hard-linked there from
// the live catalogue, and one swap that publishes images, videos and manifest.json with a backup.
//
// One process-wide lock (not per instance: enrolment builds a new service while an old one may be
// running) lets one sync, order-kiosk refresh or swap repair run at a time; a second caller waits
// for the running one to end and then runs its own.
class SyncService {
 public:
  struct Hooks {
    // The address sent as "X-Kiosk-Address"; GetLocalAddress by default.
    std::function<std::string()> local_address;
    // The rename the swap makes its moves with; tests make single moves fail.
    std::function<int(const char* from, const char* to)> rename;
    // The hard link that stages an unchanged file; tests make it fail to force the copy.
    std::function<int(const char* from, const char* to)> link;
    // Flushes one staged file to the disk before the swap; SyncFile by default.
    std::function<Status(const std::string& path)> sync_file;
    // Stall limit, retry delays and disk reserve of the downloads.
    AssetFetchSettings fetch;
  };

  SyncService(SyncConfig config, std::shared_ptr<HttpClient> client, Hooks hooks = {});

  const SyncConfig& Config() const { return config_; }

  SyncResult Sync();
  Status SyncOrderKiosks();

  Result<SyncState> LoadSyncState() const;
  Status SaveSyncState(const SyncState& state) const;
  Result<SyncState> GetSyncStatus() const { return LoadSyncState(); }

  Result<VersionResponse> CheckForUpdates();
  Result<Manifest> FetchManifest();

  // Resolves a swap that a crash cut short, with the manifest move as the commit point: before it,
  // the backed-up directories go back live (the staged ones back to staging); after it, the backup
  // is dropped. Runs when the service is built and before every sync.
  void RepairInterruptedSwap();

  // Fetches one changed file into staging; callers outside the lock must not use it.
  Status downloadAsset(const std::string& path, const std::string& hash, std::int64_t size, const std::string& url);

 private:
  // The steps of a sync, in order, under the catalogue lock.
  SyncResult SyncLocked();
  SyncRun PlanSync(const Manifest& manifest, const SyncState& state);
  void DownloadChanged(SyncRun& run, SyncResult& result);
  void StageUnchanged(const Manifest& manifest, SyncRun& run, SyncResult& result);
  void FlushStaged(SyncRun& run, SyncResult& result);
  // Makes the staged catalogue live unless a factory reset came since this service was made.
  Status Publish(const Manifest& manifest);
  HttpHeaders AdminHeaders();

  SyncConfig config_;
  std::shared_ptr<HttpClient> client_;
  std::function<std::string()> local_address_;
  CataloguePublisher publisher_;
  // The catalogue is published only while no factory reset has come since this service was made.
  const std::uint64_t generation_;
  AssetFetcher fetcher_;
};

std::shared_ptr<SyncService> NewSyncService(SyncConfig config);

// Supporting functions of a sync.
std::vector<Asset> computeAssetDiff(const std::vector<Asset>& assets, const std::map<std::string, std::string>& hashes);
const Asset* findAsset(const std::vector<Asset>& assets, const std::string& path);
bool orderKiosksEqual(const std::vector<OrderKiosk>& a, const std::vector<OrderKiosk>& b);
// The state a successful sync of `manifest` leaves, without the files in `retry`.
SyncState NextSyncState(const Manifest& manifest, const std::set<std::string>& retry);
// The paths of `assets` that another asset's path lies under: such a path names a directory.
std::set<std::string> DirectoryAssetPaths(const std::vector<Asset>& assets);

}  // namespace pexa
