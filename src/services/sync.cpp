#include "services/sync.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/write_gate.h"

namespace pexa {
namespace {

// Guards the staging and backup directories, the state file and the manifest rewrites of the
// order-kiosk refresh: one sync, refresh or swap repair at a time in the whole process.
std::mutex& CatalogueMutex() {
  static std::mutex mu;
  return mu;
}

constexpr const char* kContentDirs[] = {"images", "videos"};

// Its own lock, so a reader never waits for the sync it watches.
std::mutex progress_mu;
SyncProgress progress;

void UpdateProgress(const std::function<void(SyncProgress&)>& change) {
  std::lock_guard lock(progress_mu);
  change(progress);
}

Status DecodeTimestamp(const Json& value, Timestamp& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Fail("json: cannot decode " + JsonTypeName(value) + " into a time");
  out = PEXA_TRY(ParseRFC3339(value.get_ref<const std::string&>()));
  return Ok();
}

}  // namespace

Status DecodeValue(const Json& value, SyncState& out) {
  FieldReader r(value, "SyncState");
  r("version", out.Version)("lastResult", out.LastResult)("assetHashes", out.AssetHashes)("failedAssets",
                                                                                          out.FailedAssets);
  PEXA_TRY(r.status());
  if (value.is_object()) {
    auto it = value.find("lastSyncTime");
    if (it != value.end()) {
      auto st = DecodeTimestamp(*it, out.LastSyncTime);
      if (!st) return Fail("json: field \"lastSyncTime\" of SyncState: " + st.error().message);
    }
  }
  return Ok();
}

OrderedJson ToJson(const SyncState& state) {
  OrderedJson j = OrderedJson::object();
  j["version"] = state.Version;
  j["lastSyncTime"] = FormatRFC3339Nano(state.LastSyncTime);
  j["lastResult"] = state.LastResult;
  OrderedJson hashes = OrderedJson::object();
  for (const auto& [path, hash] : state.AssetHashes) hashes[path] = hash;  // std::map: ascending bytes
  j["assetHashes"] = std::move(hashes);
  if (!state.FailedAssets.empty()) j["failedAssets"] = state.FailedAssets;
  return j;
}

Status DecodeValue(const Json& value, VersionResponse& out) {
  FieldReader r(value, "VersionResponse");
  r("version", out.Version)("assetCount", out.AssetCount);
  return r.status();
}

std::string GetLocalAddress() {
  auto addresses = ListInterfaceAddresses();
  if (!addresses) return "";
  for (const auto& a : *addresses) {
    if (a.ipv4 && !a.loopback) return fmt::format("http://{}:8080", a.ipv4_text);
  }
  return "";
}

bool IsUsableAssetPath(const std::string& path) {
  // A NUL would cut the path short at the system call, so the file would land on another path.
  if (path.find('\0') != std::string::npos) return false;
  std::string clean = CleanPath(path);
  if (clean == "." || clean == "/" || path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) {
    return false;  // names a directory
  }
  return !clean.starts_with("..") && clean.find("../") == std::string::npos;
}

std::set<std::string> DirectoryAssetPaths(const std::vector<Asset>& assets) {
  std::set<std::string> clean;
  for (const auto& a : assets) clean.insert(CleanPath(a.Path));
  std::set<std::string> out;
  for (const auto& a : assets) {
    std::string prefix = CleanPath(a.Path) + "/";
    auto it = clean.lower_bound(prefix);
    if (it != clean.end() && it->starts_with(prefix)) out.insert(a.Path);
  }
  return out;
}

std::vector<Asset> computeAssetDiff(const std::vector<Asset>& assets,
                                    const std::map<std::string, std::string>& hashes) {
  std::vector<Asset> out;
  for (const auto& a : assets) {
    auto it = hashes.find(a.Path);
    if (it == hashes.end() || it->second != a.Hash) out.push_back(a);
  }
  return out;
}

const Asset* findAsset(const std::vector<Asset>& assets, const std::string& path) {
  for (const auto& a : assets) {
    if (a.Path == path) return &a;
  }
  return nullptr;
}

bool orderKiosksEqual(const std::vector<OrderKiosk>& a, const std::vector<OrderKiosk>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].KioskNumber != b[i].KioskNumber || a[i].Address != b[i].Address) return false;
  }
  return true;
}

SyncService::SyncService(SyncConfig config, std::shared_ptr<HttpClient> client, Hooks hooks)
    : config_(std::move(config)),
      client_(std::move(client)),
      hooks_(std::move(hooks)),
      generation_(WriteGate::Generation()) {
  if (!hooks_.local_address) hooks_.local_address = GetLocalAddress;
  if (!hooks_.rename) hooks_.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  if (!hooks_.link) hooks_.link = [](const char* from, const char* to) { return ::link(from, to); };
  if (!hooks_.sync_file) hooks_.sync_file = SyncFile;
}

std::shared_ptr<SyncService> NewSyncService(SyncConfig config) {
  auto service = std::make_shared<SyncService>(std::move(config), std::make_shared<HttpClient>(kSyncTimeout));
  service->RepairInterruptedSwap();
  return service;
}

HttpHeaders SyncService::AdminHeaders() {
  HttpHeaders headers{{"X-API-Key", config_.APIKey}};
  std::string address = hooks_.local_address();
  if (!address.empty()) headers.emplace_back("X-Kiosk-Address", address);
  return headers;
}

Result<SyncState> SyncService::LoadSyncState() const {
  auto text = ReadFile(kSyncStatePath);
  if (!text) {
    if (text.error().code == ENOENT) return SyncState{};
    return std::unexpected(text.error());
  }
  return DecodeJson<SyncState>(*text);
}

Status SyncService::SaveSyncState(const SyncState& state) const {
  return WriteFileAtomic(kSyncStatePath, DumpPretty(ToJson(state)), 0644);
}

Result<VersionResponse> SyncService::CheckForUpdates() {
  auto reply = PEXA_TRY(
      client_->Get(fmt::format("{}/api/kiosk/manifest/{}/version", config_.BaseURL, config_.SiteID), AdminHeaders()));
  if (reply.status != 200) return Failf("version check failed with status {}", reply.status);
  return DecodeJson<VersionResponse>(reply.body);
}

Result<Manifest> SyncService::FetchManifest() {
  auto reply =
      PEXA_TRY(client_->Get(fmt::format("{}/api/kiosk/manifest/{}", config_.BaseURL, config_.SiteID), AdminHeaders()));
  if (reply.status != 200) return Failf("manifest fetch failed with status {}", reply.status);
  return ParseManifest(reply.body);
}

Status SyncService::prepareStaging() {
  RemoveAll(kStagingDir);
  for (const char* dir :
       {"", "images/backgrounds", "images/headers", "images/thumbnails", "images/products", "videos"}) {
    PEXA_TRY(MakeDirs(JoinPath(kStagingDir, dir)));
  }
  return Ok();
}

Status SyncService::downloadAsset(const std::string& path, const std::string&, std::int64_t, const std::string& url) {
  if (!IsUsableAssetPath(path)) return Failf("invalid asset path: {}", path);
  auto target = PEXA_TRY(JoinWithin(kStagingDir, path));
  PEXA_TRY(MakeDirs(ParentDir(target)));
  // The body lands under a temporary name and is renamed into place only when it arrived whole.
  auto reply = PEXA_TRY(client_->Download(url, {}, target, 0666));
  if (reply.status != 200) return Failf("download failed with status {}", reply.status);
  // Staged files reach the disk before the swap publishes them, so a power cut after the swap cannot
  // leave an empty file behind a recorded hash (linked files are old and already there). Writeback
  // starts as each file arrives and overlaps the next downloads; SyncFile waits for it at the end.
  StartWriteback(target);
  return Ok();
}

Result<bool> SyncService::copyAssetToStaging(const std::string& path) {
  if (!IsUsableAssetPath(path)) return false;
  auto live = JoinWithin(kResourcesDir, path);
  auto target = JoinWithin(kStagingDir, path);
  if (!live || !target) return false;
  if (!EntryExists(*live)) return false;
  PEXA_TRY(MakeDirs(ParentDir(*target)));
  ::unlink(target->c_str());
  // Catalogue files are never written in place (downloads are renamed over), so sharing the
  // live file's inode is as good as a copy and costs nothing for large videos.
  if (hooks_.link(live->c_str(), target->c_str()) == 0) return false;
  PEXA_TRY(CopyFile(*live, *target));
  StartWriteback(*target);
  return true;
}

Status SyncService::writeManifestToStaging(const Manifest& manifest) {
  Manifest local = manifest;
  local.Assets.clear();
  return WriteFileAtomic(JoinPath(kStagingDir, "manifest.json"), DumpPretty(ToJson(local)), 0644);
}

Status SyncService::Move(const std::string& from, const std::string& to) {
  // rename(2) would replace an empty directory; a move onto an existing one must fail.
  if (EntryExists(to)) return Fail(fmt::format("rename {} {}: {}", from, to, ErrnoText(EEXIST)));
  if (hooks_.rename(from.c_str(), to.c_str()) != 0) {
    return Fail(fmt::format("rename {} {}: {}", from, to, ErrnoText(errno)));
  }
  return Ok();
}

Status SyncService::atomicSwap() {
  RemoveAll(kBackupDir);
  ::mkdir(kBackupDir, 0755);
  SyncDirectory(kResourcesDir);

  std::vector<std::string> backed_up;
  for (const char* dir : kContentDirs) {
    std::string live = JoinPath(kResourcesDir, dir);
    if (!EntryExists(live)) continue;
    auto st = Move(live, JoinPath(kBackupDir, dir));
    if (!st) {
      for (const auto& done : backed_up) (void)Move(JoinPath(kBackupDir, done), JoinPath(kResourcesDir, done));
      return Wrap(fmt::format("failed to backup current {}", dir), st.error());
    }
    backed_up.push_back(dir);
  }

  auto rollback = [this] {
    for (const char* dir : kContentDirs) {
      (void)Move(JoinPath(kResourcesDir, dir), JoinPath(kStagingDir, dir));
      (void)Move(JoinPath(kBackupDir, dir), JoinPath(kResourcesDir, dir));
    }
    SyncDirectory(kResourcesDir);
  };

  for (const char* dir : kContentDirs) {
    std::string staged = JoinPath(kStagingDir, dir);
    if (!EntryExists(staged)) continue;
    auto st = Move(staged, JoinPath(kResourcesDir, dir));
    if (!st) {
      rollback();
      return Wrap(fmt::format("failed to move staging {} to live", dir), st.error());
    }
  }

  // The commit point: once the staged manifest is live, the new catalogue is.
  std::string staged_manifest = JoinPath(kStagingDir, "manifest.json");
  if (hooks_.rename(staged_manifest.c_str(), kManifestPath) != 0) {
    int err = errno;
    rollback();
    return Fail(
        fmt::format("failed to move manifest: rename {} {}: {}", staged_manifest, kManifestPath, ErrnoText(err)));
  }
  SyncDirectory(kResourcesDir);

  RemoveAll(kBackupDir);
  RemoveAll(kStagingDir);
  return Ok();
}

void SyncService::RepairInterruptedSwap() {
  std::lock_guard lock(CatalogueMutex());
  RepairLocked();
}

void SyncService::RepairLocked() {
  if (!EntryExists(kBackupDir)) return;
  const bool committed = !EntryExists(JoinPath(kStagingDir, "manifest.json"));
  if (!committed) {
    for (const char* dir : kContentDirs) {
      std::string live = JoinPath(kResourcesDir, dir);
      std::string staged = JoinPath(kStagingDir, dir);
      std::string backup = JoinPath(kBackupDir, dir);
      // Staging always holds both directories until the swap moves them: one missing there is live.
      if (EntryExists(kStagingDir) && !EntryExists(staged) && EntryExists(live)) (void)Move(live, staged);
      if (EntryExists(backup) && !EntryExists(live)) (void)Move(backup, live);
    }
    SyncDirectory(kResourcesDir);
  }
  RemoveAll(kBackupDir);
  if (committed) RemoveAll(kStagingDir);
}

SyncProgress GetSyncProgress() {
  std::lock_guard lock(progress_mu);
  return progress;
}

SyncResult SyncService::Sync() {
  std::lock_guard lock(CatalogueMutex());
  UpdateProgress([](SyncProgress& p) { p = SyncProgress{.Running = true}; });
  RepairLocked();
  SyncResult result = SyncLocked();
  UpdateProgress([](SyncProgress& p) { p.Running = false; });
  return result;
}

SyncResult SyncService::SyncLocked() {
  SyncResult result;
  auto fail = [&](std::string_view step, const Error& cause) {
    result.Err = Wrap(step, cause).error();
    return result;
  };

  auto state = LoadSyncState();
  if (!state) return fail("failed to load sync state", state.error());

  auto version = CheckForUpdates();
  if (!version) return fail("failed to check for updates", version.error());

  // Files that failed last time are fetched even when the version is unchanged.
  if (version->Version == state->Version && state->FailedAssets.empty()) {
    result.Success = true;
    result.ManifestOK = true;
    return result;
  }

  auto manifest = FetchManifest();
  if (!manifest) return fail("failed to fetch manifest", manifest.error());
  result.ManifestOK = true;
  result.AssetsTotal = static_cast<int>(manifest->Assets.size());

  if (auto st = prepareStaging(); !st) return fail("failed to prepare staging", st.error());

  auto to_fetch = computeAssetDiff(manifest->Assets, state->AssetHashes);
  UpdateProgress([&](SyncProgress& p) {
    p.AssetsTotal = static_cast<std::int64_t>(to_fetch.size());
    for (const auto& asset : to_fetch) p.BytesTotal += std::max<std::int64_t>(asset.Size, 0);
  });
  // Paths whose file is missing from this catalogue for a reason a later sync can cure: their
  // hashes are not recorded, so the next sync fetches them again.
  std::set<std::string> retry;
  std::vector<std::string> written;  // staged files new on this disk: downloaded or copied
  std::set<std::string> fetch_paths;
  for (const auto& asset : to_fetch) fetch_paths.insert(asset.Path);
  auto directories = DirectoryAssetPaths(manifest->Assets);
  for (const auto& asset : to_fetch) {
    // Paths that can never succeed (climbing out, holding a NUL, naming a directory) are
    // reported and recorded, so they do not force a sync every time.
    if (!IsUsableAssetPath(asset.Path) || directories.count(asset.Path) != 0) {
      result.AssetsFailed.push_back(asset.Path);
      UpdateProgress([](SyncProgress& p) { ++p.AssetsDone; });
      continue;
    }
    auto st = downloadAsset(asset.Path, asset.Hash, asset.Size, asset.DownloadUrl);
    UpdateProgress([&](SyncProgress& p) {
      ++p.AssetsDone;
      p.BytesDone += std::max<std::int64_t>(asset.Size, 0);
    });
    if (st) {
      ++result.AssetsUpdated;
      written.push_back(asset.Path);
      continue;
    }
    result.AssetsFailed.push_back(asset.Path);
    retry.insert(asset.Path);
  }

  for (const auto& asset : manifest->Assets) {
    if (fetch_paths.count(asset.Path) != 0) continue;
    if (!IsUsableAssetPath(asset.Path) || directories.count(asset.Path) != 0) {
      result.AssetsFailed.push_back(asset.Path);
      UpdateProgress([](SyncProgress& p) { ++p.AssetsDone; });
      continue;
    }
    auto copied = copyAssetToStaging(asset.Path);
    if (!copied) {
      result.AssetsFailed.push_back(asset.Path);
      retry.insert(asset.Path);
    } else if (*copied) {
      written.push_back(asset.Path);
    }
  }

  for (const auto& path : written) {
    auto target = JoinWithin(kStagingDir, path);
    if (target && !hooks_.sync_file(*target)) {
      // A file the disk could not keep is not published; the next sync fetches it again.
      ::unlink(target->c_str());
      if (fetch_paths.count(path) != 0) --result.AssetsUpdated;
      result.AssetsFailed.push_back(path);
      retry.insert(path);
    }
  }
  // The staged files' names must reach the disk too, or the swap could publish empty directories.
  SyncDirectoryTree(kStagingDir);

  // A reset since this service was made has emptied "resources": publishing now would bring the
  // old catalogue back into it.
  auto gate = WriteGate::Enter(generation_);
  if (!gate) {
    RemoveAll(kStagingDir);
    return fail("failed to swap staging to live", Fail("the kiosk was reset meanwhile").error());
  }
  if (auto st = writeManifestToStaging(*manifest); !st) return fail("failed to write manifest", st.error());
  if (auto st = atomicSwap(); !st) return fail("failed to swap staging to live", st.error());

  // buildAssetHashMap
  SyncState next;
  // The version is the manifest's; the files still missing are listed, so the next sync fetches
  // them even if the version does not change (or changes back to this text).
  next.Version = manifest->Version;
  next.FailedAssets.assign(retry.begin(), retry.end());
  next.LastSyncTime = Now();
  next.LastResult = "success";
  for (const auto& asset : manifest->Assets) {
    if (retry.count(asset.Path) == 0) next.AssetHashes[asset.Path] = asset.Hash;
  }
  if (auto st = SaveSyncState(next); !st) return fail("failed to save sync state", st.error());

  result.Success = true;
  return result;
}

Status SyncService::SyncOrderKiosks() {
  std::lock_guard lock(CatalogueMutex());
  auto fetched = PEXA_TRY(FetchManifest());
  auto local = PEXA_TRY(GetManifest());
  if (orderKiosksEqual(fetched.OrderKiosks, local.OrderKiosks)) return Ok();
  local.OrderKiosks = fetched.OrderKiosks;
  auto gate = WriteGate::Enter(generation_);
  if (!gate) return Fail("the kiosk was reset meanwhile");
  return WriteFileAtomic(kManifestPath, DumpPretty(ToJson(local)), 0644);
}

}  // namespace pexa
