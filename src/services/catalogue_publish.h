#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "services/manifest.h"

namespace pexa {

inline constexpr const char* kStagingDir = "resources/.staging";
inline constexpr const char* kBackupDir = "resources/.backup";

// Guards the staging and backup directories, the sync state file and the manifest rewrites of the
// order-kiosk refresh: one sync, refresh or swap repair at a time in the whole process.
std::mutex& CatalogueMutex();

// An asset path is usable when, cleaned, it neither begins with ".." nor contains "../".
bool IsUsableAssetPath(const std::string& path);

// Publishes a catalogue staged beside the live one: the changed files land in staging, the
// unchanged ones are linked there from the live catalogue, and one swap makes images, videos and
// manifest.json live with a backup. Every call is made under CatalogueMutex().
class CataloguePublisher {
 public:
  struct Hooks {
    // The rename the swap makes its moves with; tests make single moves fail.
    std::function<int(const char* from, const char* to)> rename;
    // The hard link that stages an unchanged file; tests make it fail to force the copy.
    std::function<int(const char* from, const char* to)> link;
    // Flushes one staged file to the disk before the swap; SyncFile by default.
    std::function<Status(const std::string& path)> sync_file;
  };

  explicit CataloguePublisher(Hooks hooks = {});

  // An empty staging directory with the catalogue's folders.
  Status prepareStaging();
  // Stages the live file at `path`. Gives true when the file was copied rather than linked: a copy
  // is new on the disk and must be flushed before the swap publishes it.
  Result<bool> copyAssetToStaging(const std::string& path);
  // Flushes the staged file at `path` to the disk; one the disk could not keep is removed from
  // staging (never published) and false is returned.
  bool KeepStaged(const std::string& path);
  Status writeManifestToStaging(const Manifest& manifest);
  Status atomicSwap();

  // Resolves a swap that a crash cut short, with the manifest move as the commit point: before it,
  // the backed-up directories go back live (the staged ones back to staging); after it, the backup
  // is dropped.
  void RepairInterruptedSwap();

 private:
  Status Move(const std::string& from, const std::string& to);

  Hooks hooks_;
};

}  // namespace pexa
