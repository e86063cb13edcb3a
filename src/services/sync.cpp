#include "services/sync.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/write_gate.h"

namespace pexa {
namespace {

// Its own lock, so a reader never waits for the sync it watches.
std::mutex progress_mu;
SyncProgress progress;
std::int64_t progress_base = 0;  // BytesDone before the file being fetched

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
  PEXA_TRY(r.ReadStatus());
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
  return r.ReadStatus();
}

std::string GetLocalAddress() {
  auto addresses = ListInterfaceAddresses();
  if (!addresses) return "";
  for (const auto& a : *addresses) {
    if (a.ipv4 && !a.loopback) return fmt::format("http://{}:8080", a.ipv4_text);
  }
  return "";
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
      local_address_(hooks.local_address ? std::move(hooks.local_address) : GetLocalAddress),
      publisher_({std::move(hooks.rename), std::move(hooks.link), std::move(hooks.sync_file)}),
      generation_(WriteGate::Generation()),
      fetcher_(client_, std::move(hooks.fetch)) {}

std::shared_ptr<SyncService> NewSyncService(SyncConfig config) {
  SyncService::Hooks hooks;
  hooks.fetch.disk_reserve = DiskReserveFromEnv();
  auto service =
      std::make_shared<SyncService>(std::move(config), std::make_shared<HttpClient>(kSyncTimeout), std::move(hooks));
  service->RepairInterruptedSwap();
  return service;
}

HttpHeaders SyncService::AdminHeaders() {
  HttpHeaders headers{{"X-API-Key", config_.APIKey}};
  std::string address = local_address_();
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

Status SyncService::downloadAsset(const std::string& path, const std::string& hash, std::int64_t size,
                                  const std::string& url) {
  if (!IsUsableAssetPath(path)) return Failf("invalid asset path: {}", path);
  auto target = PEXA_TRY(JoinWithin(kStagingDir, path));
  PEXA_TRY(MakeDirs(ParentDir(target)));
  // The body grows in a partial file beside the catalogue, which a later attempt continues; only a
  // whole file is renamed into staging.
  auto report = [size](std::int64_t bytes) {
    UpdateProgress([&](SyncProgress& p) { p.BytesDone = progress_base + (size > 0 ? std::min(bytes, size) : bytes); });
  };
  PEXA_TRY(fetcher_.Fetch(Asset{path, hash, size, url}, target, report));
  // Staged files reach the disk before the swap publishes them, so a power cut after the swap cannot
  // leave an empty file behind a recorded hash (linked files are old and already there). Writeback
  // starts as each file arrives and overlaps the next downloads; SyncFile waits for it at the end.
  StartWriteback(target);
  return Ok();
}

void SyncService::RepairInterruptedSwap() {
  std::lock_guard lock(CatalogueMutex());
  publisher_.RepairInterruptedSwap();
}

SyncProgress GetSyncProgress() {
  std::lock_guard lock(progress_mu);
  return progress;
}

SyncResult SyncService::Sync() {
  std::lock_guard lock(CatalogueMutex());
  UpdateProgress([](SyncProgress& p) { p = SyncProgress{.Running = true}; });
  publisher_.RepairInterruptedSwap();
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

  if (auto st = publisher_.prepareStaging(); !st) return fail("failed to prepare staging", st.error());
  SyncRun run = PlanSync(*manifest, *state);
  DownloadChanged(run, result);
  StageUnchanged(*manifest, run, result);
  FlushStaged(run, result);
  if (auto st = Publish(*manifest); !st) {
    result.Err = st.error();
    return result;
  }
  if (auto st = SaveSyncState(NextSyncState(*manifest, run.retry)); !st) {
    return fail("failed to save sync state", st.error());
  }
  // Parts kept for the files still missing wait for the next sync; any other part is stale.
  std::set<std::pair<std::string, std::string>> keep;
  for (const auto& asset : manifest->Assets) {
    if (run.retry.count(asset.Path) != 0) keep.emplace(asset.Path, asset.Hash);
  }
  fetcher_.PrunePartials(keep);
  result.Success = true;
  return result;
}

SyncRun SyncService::PlanSync(const Manifest& manifest, const SyncState& state) {
  SyncRun run;
  run.to_fetch = computeAssetDiff(manifest.Assets, state.AssetHashes);
  fetcher_.BeginSync();
  UpdateProgress([&](SyncProgress& p) {
    p.AssetsTotal = static_cast<std::int64_t>(run.to_fetch.size());
    for (const auto& asset : run.to_fetch) p.BytesTotal += std::max<std::int64_t>(asset.Size, 0);
  });
  for (const auto& asset : run.to_fetch) run.fetch_paths.insert(asset.Path);
  run.directories = DirectoryAssetPaths(manifest.Assets);
  return run;
}

void SyncService::DownloadChanged(SyncRun& run, SyncResult& result) {
  const auto& to_fetch = run.to_fetch;
  const auto& directories = run.directories;
  auto& retry = run.retry;
  auto& written = run.written;
  for (const auto& asset : to_fetch) {
    // Paths that can never succeed (climbing out, holding a NUL, naming a directory) are
    // reported and recorded, so they do not force a sync every time.
    if (!IsUsableAssetPath(asset.Path) || directories.count(asset.Path) != 0) {
      result.AssetsFailed.push_back(asset.Path);
      UpdateProgress([](SyncProgress& p) { ++p.AssetsDone; });
      continue;
    }
    UpdateProgress([&](SyncProgress& p) {
      progress_base = p.BytesDone;
      p.CurrentAsset = asset.Path;
    });
    auto st = downloadAsset(asset.Path, asset.Hash, asset.Size, asset.DownloadUrl);
    UpdateProgress([&](SyncProgress& p) {
      ++p.AssetsDone;
      p.CurrentAsset.clear();
      // A file that failed is not done; the bytes of one that arrived are.
      p.BytesDone = progress_base + (st ? std::max<std::int64_t>(asset.Size, 0) : 0);
    });
    if (st) {
      ++result.AssetsUpdated;
      written.push_back(asset.Path);
      continue;
    }
    result.AssetsFailed.push_back(asset.Path);
    retry.insert(asset.Path);
  }
}

void SyncService::StageUnchanged(const Manifest& manifest, SyncRun& run, SyncResult& result) {
  for (const auto& asset : manifest.Assets) {
    if (run.fetch_paths.count(asset.Path) != 0) continue;
    if (!IsUsableAssetPath(asset.Path) || run.directories.count(asset.Path) != 0) {
      result.AssetsFailed.push_back(asset.Path);
      UpdateProgress([](SyncProgress& p) { ++p.AssetsDone; });
      continue;
    }
    auto copied = publisher_.copyAssetToStaging(asset.Path);
    if (!copied) {
      result.AssetsFailed.push_back(asset.Path);
      run.retry.insert(asset.Path);
    } else if (*copied) {
      run.written.push_back(asset.Path);
    }
  }
}

void SyncService::FlushStaged(SyncRun& run, SyncResult& result) {
  for (const auto& path : run.written) {
    if (publisher_.KeepStaged(path)) continue;
    // The next sync fetches it again.
    if (run.fetch_paths.count(path) != 0) --result.AssetsUpdated;
    result.AssetsFailed.push_back(path);
    run.retry.insert(path);
  }
  // The staged files' names must reach the disk too, or the swap could publish empty directories.
  SyncDirectoryTree(kStagingDir);
}

Status SyncService::Publish(const Manifest& manifest) {
  // A reset since this service was made has emptied "resources": publishing now would bring the
  // old catalogue back into it.
  auto gate = WriteGate::Enter(generation_);
  if (!gate) {
    RemoveAll(kStagingDir);
    return Wrap("failed to swap staging to live", Fail("the kiosk was reset meanwhile").error());
  }
  if (auto st = publisher_.writeManifestToStaging(manifest); !st) return Wrap("failed to write manifest", st.error());
  if (auto st = publisher_.atomicSwap(); !st) return Wrap("failed to swap staging to live", st.error());
  return Ok();
}

SyncState NextSyncState(const Manifest& manifest, const std::set<std::string>& retry) {
  SyncState next;
  // The version is the manifest's; the files still missing are listed, so the next sync fetches
  // them even if the version does not change (or changes back to this text).
  next.Version = manifest.Version;
  next.FailedAssets.assign(retry.begin(), retry.end());
  next.LastSyncTime = Now();
  next.LastResult = "success";
  for (const auto& asset : manifest.Assets) {
    if (retry.count(asset.Path) == 0) next.AssetHashes[asset.Path] = asset.Hash;
  }
  return next;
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
