#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "services/manifest.h"

namespace pexa {

// Partly downloaded catalogue files, beside the catalogue and never published from here.
inline constexpr const char* kPartialDir = "resources/.partial";

struct AssetFetchSettings {
  // A download fails when no byte arrives for this long.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
  // Waits before the second, third, ... attempt at one file within a sync.
  std::vector<std::chrono::milliseconds> retry_delays = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                         std::chrono::seconds(30)};
  // Bytes of the disk a download must leave free (for orders); negative: DefaultDiskReserve.
  std::int64_t disk_reserve = -1;
  std::function<void(std::chrono::milliseconds)> sleep;                  // std::this_thread::sleep_for by default
  std::function<Result<DiskSpace>(const std::string& path)> disk_space;  // GetDiskSpace by default
};

// 200 MB or 5 % of the file system, whichever is smaller.
std::int64_t DefaultDiskReserve(const DiskSpace& space);

// The reserve the environment sets (PEXA_DISK_RESERVE_MB, whole megabytes), else negative.
std::int64_t DiskReserveFromEnv();

// Fetches catalogue files over a slow or flaky link: a stall limit instead of a whole-exchange
// time-out, a partial file kept under kPartialDir and continued with a range request (when the
// file's hash can be checked: a resumed file is published only when its SHA-256 matches), retries
// with back-off, and a floor of free space that a download never takes.
class AssetFetcher {
 public:
  AssetFetcher(std::shared_ptr<HttpClient> client, AssetFetchSettings settings);

  // A new sync: every file gets its retries again.
  void BeginSync() { retries_left_ = true; }

  // Fetches `asset` and renames it to `target` once it arrived whole (and matches its hash, when
  // that is a SHA-256). `progress` gets the bytes of this file on disk so far, resumed ones included.
  Status Fetch(const Asset& asset, const std::string& target, const std::function<void(std::int64_t)>& progress);

  // Bytes of `asset` already kept from an earlier attempt.
  std::int64_t PartialBytes(const Asset& asset) const;

  // Drops the partial files of every asset not in `keep` (path and hash).
  void PrunePartials(const std::set<std::pair<std::string, std::string>>& keep);

 private:
  struct Attempt;
  Result<bool> FetchOnce(const Asset& asset, Attempt& attempt, const std::function<void(std::int64_t)>& progress);

  std::shared_ptr<HttpClient> client_;
  AssetFetchSettings settings_;
  // Cleared once a file failed every attempt without a byte arriving: the host is down, and the
  // rest of this sync's files get one attempt each.
  bool retries_left_ = true;
};

}  // namespace pexa
