/*
 * Builds a new catalogue in a staging directory and makes it live through a series of renames that
 * can be undone. A sync prepares staging, fills it with linked, copied or new files, writes the
 * manifest there and then calls atomicSwap. The swap moves the live folders to the backup, the
 * staged folders into their place and the manifest last. What remains on disk in staging and
 * backup is the only record of progress, and RepairInterruptedSwap reads it after a crash.
 */
#include "services/catalogue_publish.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "services/config.h"

namespace pexa {
namespace {

// The swap, its rollback and the repair walk this list. prepareStaging must create each folder
// named here, because the repair takes one missing from staging as already moved live.
constexpr const char* kContentDirs[] = {"images", "videos"};

}  // namespace

std::mutex& CatalogueMutex() {
  static std::mutex mu;
  return mu;
}

bool IsUsableAssetPath(const std::string& path) {
  // A NUL would cut the path short at the system call, so the file would land on another path.
  if (path.find('\0') != std::string::npos) return false;
  std::string clean = CleanPath(path);
  if (clean == "." || clean == "/" || path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) {
    return false;  // names a directory
  }
  // This is a plain text test, so a file name that merely starts with two dots is refused as well.
  return !clean.starts_with("..") && clean.find("../") == std::string::npos;
}

// Hooks left empty get the real calls, so the methods use them without a null check.
CataloguePublisher::CataloguePublisher(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.rename) hooks_.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  if (!hooks_.link) hooks_.link = [](const char* from, const char* to) { return ::link(from, to); };
  if (!hooks_.sync_file) hooks_.sync_file = SyncFile;
}

// Run RepairInterruptedSwap before this after a crash: clearing staging also removes the staged
// manifest, and the repair would then take the swap for committed and delete the backup.
Status CataloguePublisher::prepareStaging() {
  RemoveAll(kStagingDir);
  for (const char* dir :
       {"", "images/backgrounds", "images/headers", "images/thumbnails", "images/products", "videos"}) {
    PEXA_TRY(MakeDirs(JoinPath(kStagingDir, dir)));
  }
  return Ok();
}

// False means only that nothing needs flushing: the path may be unusable, the live file absent, or
// the link made.
Result<bool> CataloguePublisher::copyAssetToStaging(const std::string& path) {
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
  // Reached when the link fails, for instance on a file system without hard links.
  PEXA_TRY(CopyFile(*live, *target));
  StartWriteback(*target);
  return true;
}

// The asset list is cleared in a copy, so the caller's manifest stays whole. While this file is in
// staging, it marks the swap as not yet committed.
Status CataloguePublisher::writeManifestToStaging(const Manifest& manifest) {
  Manifest local = manifest;
  local.Assets.clear();
  return WriteFileAtomic(JoinPath(kStagingDir, "manifest.json"), DumpPretty(ToJson(local)), 0644);
}

// The check and the rename are separate steps, so they rely on the caller holding
// CatalogueMutex().
Status CataloguePublisher::Move(const std::string& from, const std::string& to) {
  // rename(2) would replace an empty directory; a move onto an existing one must fail.
  if (EntryExists(to)) return Fail(fmt::format("rename {} {}: {}", from, to, ErrnoText(EEXIST)));
  if (hooks_.rename(from.c_str(), to.c_str()) != 0) {
    return Fail(fmt::format("rename {} {}: {}", from, to, ErrnoText(errno)));
  }
  return Ok();
}

Status CataloguePublisher::atomicSwap() {
  RemoveAll(kBackupDir);
  ::mkdir(kBackupDir, 0755);
  SyncDirectory(kResourcesDir);

  std::vector<std::string> backed_up;
  for (const char* dir : kContentDirs) {
    std::string live = JoinPath(kResourcesDir, dir);
    // A first sync has no live folder to back up.
    if (!EntryExists(live)) continue;
    auto st = Move(live, JoinPath(kBackupDir, dir));
    if (!st) {
      // The folder whose move failed is still live, so only the earlier ones go back.
      for (const auto& done : backed_up) (void)Move(JoinPath(kBackupDir, done), JoinPath(kResourcesDir, done));
      return Wrap(fmt::format("failed to backup current {}", dir), st.error());
    }
    backed_up.push_back(dir);
  }

  // Safe to run from any point of the second phase: a move that has nothing to undo fails without
  // changing anything, hence the ignored results.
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
    // Saved first, since the renames in rollback can overwrite errno.
    int err = errno;
    rollback();
    return Fail(
        fmt::format("failed to move manifest: rename {} {}: {}", staged_manifest, kManifestPath, ErrnoText(err)));
  }
  // The manifest's rename has to reach the disk before the backup goes, or a power cut could bring
  // back the old manifest without its folders.
  SyncDirectory(kResourcesDir);

  RemoveAll(kBackupDir);
  RemoveAll(kStagingDir);
  return Ok();
}

void CataloguePublisher::RepairInterruptedSwap() {
  if (!EntryExists(kBackupDir)) return;
  // The swap moves the staged manifest last, so its absence means that the new catalogue is live.
  const bool committed = !EntryExists(JoinPath(kStagingDir, "manifest.json"));
  if (!committed) {
    for (const char* dir : kContentDirs) {
      std::string live = JoinPath(kResourcesDir, dir);
      std::string staged = JoinPath(kStagingDir, dir);
      std::string backup = JoinPath(kBackupDir, dir);
      // Staging always holds both directories until the swap moves them: one missing there is live.
      if (EntryExists(kStagingDir) && !EntryExists(staged) && EntryExists(live)) (void)Move(live, staged);
      // If the crash came after images went live but before videos did, the new images have just
      // returned to staging and both backups move back here. A folder not yet backed up has no
      // backup and stays live.
      if (EntryExists(backup) && !EntryExists(live)) (void)Move(backup, live);
    }
    SyncDirectory(kResourcesDir);
  }
  RemoveAll(kBackupDir);
  if (committed) RemoveAll(kStagingDir);
}

bool CataloguePublisher::KeepStaged(const std::string& path) {
  auto target = JoinWithin(kStagingDir, path);
  // A path that does not resolve inside staging has nothing to flush and counts as kept.
  if (!target || hooks_.sync_file(*target)) return true;
  ::unlink(target->c_str());
  return false;
}

}  // namespace pexa
