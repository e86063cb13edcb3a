/*
 * Runs whole catalogue syncs against an in-process admin simulator and checks the published files,
 * the state file and the requests sent. A sync asks for the version, fetches the manifest if it
 * differs, gathers downloaded and unchanged files in a staging directory, and swaps that into
 * place by a series of renames. Hooks replace the link, flush, sleep and rename steps, so that a
 * test can make a chosen one fail. Services are mostly made anew for each sync, so what one sync
 * passes to the next lies on disk. The last two tests check the planning functions and the form of
 * the state file without a server.
 */
#include "services/sync.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "admin_sim.h"
#include "platform/files.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::AdminSim;
using testing::ReadTextFile;
using testing::SameTree;
using testing::Snapshot;
using testing::WriteTextFile;

// Keeps the given order, which matters because kiosk lists are compared entry by entry.
Json Kiosks(const std::vector<std::pair<int, std::string>>& list) {
  Json out = Json::array();
  for (const auto& [number, address] : list) out.push_back(Json{{"kioskNumber", number}, {"address", address}});
  return out;
}

// An equal number before and after a sync shows that the file was linked or left alone and not
// written anew. A missing file gives 0, so two missing files would compare as equal.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The font lies outside "images" and "videos": it is downloaded, counted and recorded with a hash,
// but not published. That is why the totals say 5 while four files go live.
const std::vector<AdminSim::Asset> kCatalogueV1 = {
    {"images/products/mug.png", "mug-v1", ""},
    {"images/thumbnails/mug.png", "thumb-v1", ""},
    {"images/backgrounds/bg.jpg", "bg-v1", ""},
    {"videos/welcome.mp4", "video-v1", ""},
    {"fonts/x.ttf", "font", ""},
};

class SyncTest : public ::testing::Test {
 protected:
  // Fills in an address unless the test brings its own; the sleep is replaced in either case. Each
  // call makes a new service, so a second sync starts from the files on disk, as after a restart.
  SyncService MakeService(SyncService::Hooks hooks = {}) {
    if (!hooks.local_address) hooks.local_address = [] { return std::string("http://192.0.2.7:8080"); };
    hooks.fetch.sleep = [](std::chrono::milliseconds) {};  // retries without the back-off's wait
    return SyncService(SyncConfig{admin_.BaseUrl(), "key-1", admin_.Site()},
                       std::make_shared<HttpClient>(std::chrono::seconds(10)), std::move(hooks));
  }
  // A kiosk that synced kCatalogueV1 as version "v1".
  void SyncV1() {
    // The request log is cleared at the end, so a test counts from zero. A failed ASSERT returns
    // from this helper only, not from the test that called it.
    admin_.SetCatalogue("v1", kCatalogueV1, Json{{"name", "Demo"}});
    auto r = MakeService().Sync();
    ASSERT_TRUE(r.Success) << (r.Err ? r.Err->message : "");
    admin_.ClearRequests();
  }
  // One file changes, one goes and one is added: 5 - 1 + 1 leaves a total of 5, of which 2 have to
  // be downloaded and 3 are unchanged.
  std::vector<AdminSim::Asset> CatalogueV2() {
    auto v2 = kCatalogueV1;
    v2[0].content = "mug-v2";
    v2[0].hash = "";
    v2.erase(v2.begin() + 2);  // the background goes
    v2.push_back({"images/headers/new.png", "header", ""});
    return v2;
  }

  // Declared before the simulator, so the temporary directory is in place before the simulator
  // starts and goes away after it.
  testing::TempWorkDir dir_;
  AdminSim admin_{AdminSim::InProcess()};
};

TEST_F(SyncTest, FirstSyncPublishesTheCatalogueAndRecordsItsState) {
  admin_.SetCatalogue("v1", kCatalogueV1,
                      Json{{"name", "Demo"}, {"orderKiosks", Kiosks({{1, "http://192.0.2.3:8080"}})}});
  auto r = MakeService().Sync();
  ASSERT_FALSE(r.Err) << r.Err->message;
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(r.ManifestOK);
  EXPECT_EQ(r.AssetsTotal, 5);
  EXPECT_EQ(r.AssetsUpdated, 5);
  EXPECT_TRUE(r.AssetsFailed.empty());

  EXPECT_EQ(ReadTextFile("resources/images/products/mug.png"), "mug-v1");
  EXPECT_EQ(ReadTextFile("resources/videos/welcome.mp4"), "video-v1");
  // Only images, videos and the manifest are published; the staging and backup are gone.
  EXPECT_FALSE(fs::exists("resources/fonts"));
  EXPECT_FALSE(fs::exists(kStagingDir));
  EXPECT_FALSE(fs::exists(kBackupDir));
  EXPECT_TRUE(fs::is_directory("resources/images/headers"));  // staging made every content directory

  std::string manifest = ReadTextFile(kManifestPath);
  // The asset list is left out of the local manifest; the hashes needed for the next comparison
  // are in the state file.
  EXPECT_EQ(manifest.find("\"assets\""), std::string::npos);
  EXPECT_EQ(manifest.back(), '}');
  EXPECT_EQ(testing::FileMode(kManifestPath), 0644u);
  auto local = GetManifest();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Version, "v1");
  EXPECT_EQ(local->OrderKiosks.size(), 1u);

  std::string state = ReadTextFile(kSyncStatePath);
  // The hashes appear in the order of their paths, and there is no "failedAssets" key, because
  // nothing failed. The fraction of a second is optional in the pattern, as its length can vary
  // from run to run.
  EXPECT_TRUE(testing::RegexMatch(state, R"re(\{
  "version": "v1",
  "lastSyncTime": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",
  "lastResult": "success",
  "assetHashes": \{
    "fonts/x.ttf": "[0-9a-f]{64}",
    "images/backgrounds/bg.jpg": "[0-9a-f]{64}",
    "images/products/mug.png": "[0-9a-f]{64}",
    "images/thumbnails/mug.png": "[0-9a-f]{64}",
    "videos/welcome.mp4": "[0-9a-f]{64}"
  \}
\})re"))
      << state;
  EXPECT_EQ(testing::FileMode(kSyncStatePath), 0644u);

  // Admin requests carry the key and the kiosk's address; downloads carry neither.
  for (const auto& req : admin_.Requests()) {
    std::string path = req["path"];
    const Json& headers = req["headers"];
    SCOPED_TRACE(path);
    if (path.starts_with("/api/")) {
      EXPECT_EQ(headers.value("X-API-Key", ""), "key-1");
      EXPECT_EQ(headers.value("X-Kiosk-Address", ""), "http://192.0.2.7:8080");
    } else {
      EXPECT_FALSE(headers.contains("X-API-Key"));
      EXPECT_FALSE(headers.contains("X-Kiosk-Address"));
    }
  }
}

TEST_F(SyncTest, UpToDateCostsOneRequestAndAVersionChangeFetchesOnlyWhatChanged) {
  SyncV1();
  // Taken before the second version arrives, to be compared with the same files after the swap.
  ino_t thumb = Inode("resources/images/thumbnails/mug.png");
  ino_t video = Inode("resources/videos/welcome.mp4");

  auto same = MakeService().Sync();
  EXPECT_TRUE(same.Success);
  EXPECT_TRUE(same.ManifestOK);
  // The total is 0 and not 5: with an equal version the manifest is not fetched, so no assets are
  // counted.
  EXPECT_EQ(same.AssetsTotal, 0);
  EXPECT_EQ(admin_.Requests().size(), 1u);

  admin_.SetCatalogue("v2", CatalogueV2());
  admin_.ClearRequests();
  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success) << r.Err->message;
  EXPECT_EQ(r.AssetsTotal, 5);
  EXPECT_EQ(r.AssetsUpdated, 2);
  EXPECT_EQ(admin_.CountRequests("/files/"), 2);
  EXPECT_EQ(ReadTextFile("resources/images/products/mug.png"), "mug-v2");
  EXPECT_EQ(ReadTextFile("resources/images/headers/new.png"), "header");
  EXPECT_FALSE(fs::exists("resources/images/backgrounds/bg.jpg"));
  // Unchanged files are linked, not rewritten.
  EXPECT_EQ(Inode("resources/images/thumbnails/mug.png"), thumb);
  EXPECT_EQ(Inode("resources/videos/welcome.mp4"), video);
  EXPECT_EQ(ReadTextFile("resources/videos/welcome.mp4"), "video-v1");
}

// Where a hard link cannot be made, unchanged files are copied; a copy is as new on the disk as a
// download, so it is flushed before the swap, and one the disk could not keep is fetched again.
TEST_F(SyncTest, CopiedFilesAreFlushedBeforeTheSwapLikeDownloads) {
  SyncV1();
  admin_.SetCatalogue("v2", CatalogueV2());
  std::vector<std::string> flushed;
  SyncService::Hooks hooks;
  // Fails the way link does between two file systems, which sends the sync down its copying path.
  hooks.link = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  // Records each flushed path and fails for the video alone. A failed flush counts against that
  // one file, not against the sync.
  hooks.sync_file = [&](const std::string& path) -> Status {
    flushed.push_back(path);
    if (path.ends_with("videos/welcome.mp4")) return Fail("sync: input/output error");
    return Ok();
  };
  auto r = MakeService(hooks).Sync();
  ASSERT_TRUE(r.Success) << (r.Err ? r.Err->message : "");
  // Sorted because the order of the flushes is not what is checked here.
  std::sort(flushed.begin(), flushed.end());
  // Two downloads and two copies. The unchanged font is not among them: it was never published, so
  // there is no live file to copy.
  EXPECT_EQ(flushed, (std::vector<std::string>{
                         "resources/.staging/images/headers/new.png", "resources/.staging/images/products/mug.png",
                         "resources/.staging/images/thumbnails/mug.png", "resources/.staging/videos/welcome.mp4"}));
  EXPECT_EQ(r.AssetsUpdated, 2);  // the two downloads
  EXPECT_EQ(r.AssetsFailed, std::vector<std::string>{"videos/welcome.mp4"});
  EXPECT_EQ(ReadTextFile("resources/images/thumbnails/mug.png"), "thumb-v1");
  // The copy that could not be flushed is not published, although its content was unchanged. Its
  // path in FailedAssets is what makes the next sync fetch it under the same version.
  EXPECT_FALSE(fs::exists("resources/videos/welcome.mp4"));
  EXPECT_EQ(MakeService().LoadSyncState()->FailedAssets, std::vector<std::string>{"videos/welcome.mp4"});

  // The next sync fetches the file the disk lost.
  admin_.ClearRequests();
  r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(admin_.CountRequests("/files/"), 1);
  EXPECT_EQ(ReadTextFile("resources/videos/welcome.mp4"), "video-v1");
}

TEST_F(SyncTest, FailuresBeforeTheSwapChangeNothingAndCarryTheirTexts) {
  SyncV1();
  admin_.SetCatalogue("v2", CatalogueV2());
  // The live tree and the state file are recorded here, since each failing sync below must leave
  // them as they are.
  const auto before = Snapshot("resources");
  const auto state_before = ReadTextFile(kSyncStatePath);
  const std::string version_path = "/api/kiosk/manifest/site-1/version";
  const std::string manifest_path = "/api/kiosk/manifest/site-1";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;  // exact, or a prefix when it ends in "*"
    bool manifest_ok;
  };
  // The manifest's path is also the start of the version's path, yet the second case gets past the
  // version check: a fault's path has to match the whole path.
  const Case cases[] = {
      {"version refused", [&] { admin_.AddFault({.route = "*", .path = version_path, .status = 401}); },
       [&] { admin_.ResetFaults(); }, "failed to check for updates: version check failed with status 401", false},
      {"manifest refused", [&] { admin_.AddFault({.route = "*", .path = manifest_path, .status = 503}); },
       [&] { admin_.ResetFaults(); }, "failed to fetch manifest: manifest fetch failed with status 503", false},
      {"damaged state", [&] { WriteTextFile(kSyncStatePath, "{\"assetHashes\": []}"); },
       [&] { WriteTextFile(kSyncStatePath, state_before); }, "failed to load sync state: *", false},
      {"bad time in state", [&] { WriteTextFile(kSyncStatePath, "{\"lastSyncTime\": \"yesterday\"}"); },
       [&] { WriteTextFile(kSyncStatePath, state_before); }, "failed to load sync state: *", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = MakeService().Sync();
    // Undone before the checks, because the two damaged-state cases overwrite a file inside the
    // tree that is compared below.
    c.undo();
    ASSERT_TRUE(r.Err);
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.Err->message.starts_with(c.error.substr(0, c.error.size() - 1))) << r.Err->message;
    } else {
      EXPECT_EQ(r.Err->message, c.error);
    }
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ManifestOK, c.manifest_ok);
    auto now = Snapshot("resources");
    // A failed sync may leave its staging directory. Only the entry of the directory itself is
    // dropped, so a file left inside it would still show as a difference.
    now.entries.erase(".staging/");
    EXPECT_TRUE(SameTree(now, before));
  }

  // An unreachable admin service: the transport error, wrapped.
  SyncService lost(SyncConfig{"http://127.0.0.1:" + std::to_string(testing::FreePort()), "k", "site-1"},
                   std::make_shared<HttpClient>(std::chrono::seconds(5)), {[] { return std::string(); }, nullptr});
  auto r = lost.Sync();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->message.starts_with("failed to check for updates: Get \"http://127.0.0.1:")) << r.Err->message;
}

TEST_F(SyncTest, NoStateAndAnEmptyVersionIsUpToDate) {
  // Without a state file the recorded version is the empty text, which equals this reply. The sync
  // stops after the version check and publishes nothing.
  admin_.SetCatalogue("", kCatalogueV1);
  auto r = MakeService().Sync();
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(r.ManifestOK);
  EXPECT_EQ(r.AssetsTotal, 0);
  EXPECT_EQ(admin_.CountRequests("/api/kiosk/manifest/site-1/version"), 1);
  EXPECT_EQ(admin_.Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(kManifestPath));
}

TEST_F(SyncTest, ManifestVersionDifferingFromTheVersionReplyIsWhatTheStateRecords) {
  admin_.SetCatalogue("m1", kCatalogueV1);
  // The version reply says "r1" while the manifest says "m1". The state keeps the manifest's text,
  // so the next check compares "r1" with "m1" and finds a difference.
  admin_.SetVersionReply("r1");
  ASSERT_TRUE(MakeService().Sync().Success);
  EXPECT_EQ(MakeService().LoadSyncState()->Version, "m1");
  admin_.ClearRequests();
  // Every later check finds a difference and runs the whole sync again (downloads only what changed).
  auto r = MakeService().Sync();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsTotal, 5);
  // The whole plan is made again for 5 assets, but all hashes match those in the state, so nothing
  // is downloaded.
  EXPECT_EQ(r.AssetsUpdated, 0);
  // The count goes by the start of the path, so it takes in the version check as well: one version
  // request and one manifest request make 2.
  EXPECT_EQ(admin_.CountRequests("/api/kiosk/manifest/site-1"), 2);
}

TEST_F(SyncTest, FailedDownloadsPublishNothingPartialAndAreFetchedAgainNextTime) {
  SyncV1();
  auto v2 = CatalogueV2();
  v2[0].content = std::string(200000, 'M');  // the changed product image: cut midway
  v2.back().content = "header";              // the new header: refused
  admin_.SetCatalogue("v2", v2);
  // Neither fault is limited in its uses, so both last until ResetFaults and a retry within the
  // same sync cannot get the file after all.
  admin_.AddFault({.route = "files", .path = "/files/images/products/mug.png", .cut_after = 100000});
  admin_.AddFault({.route = "files", .path = "/files/images/headers/new.png", .status = 500});

  auto r = MakeService().Sync();
  ASSERT_FALSE(r.Err) << r.Err->message;
  // Failed downloads do not make the sync fail. A caller has to look at AssetsFailed to learn that
  // the catalogue is incomplete.
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsUpdated, 0);
  EXPECT_EQ(r.AssetsFailed, (std::vector<std::string>{"images/products/mug.png", "images/headers/new.png"}));
  // Nothing half-written is published; the rest of v2 is.
  EXPECT_FALSE(fs::exists("resources/images/products/mug.png"));
  EXPECT_FALSE(fs::exists("resources/images/headers/new.png"));
  // Names with ".part-" would be unfinished downloads that had slipped into the live tree.
  for (const auto& path : Snapshot("resources/images").Paths())
    EXPECT_EQ(path.find(".part-"), std::string::npos) << path;
  EXPECT_EQ(ReadTextFile("resources/images/thumbnails/mug.png"), "thumb-v1");
  EXPECT_FALSE(fs::exists("resources/images/backgrounds/bg.jpg"));
  EXPECT_EQ(GetManifest()->Version, "v2");
  // The state records the new version, lists the failed paths and has no hash for them.
  auto state = MakeService().LoadSyncState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version, "v2");
  // The state lists the paths in sorted order, headers before products, whereas the result above
  // has the product image first.
  EXPECT_EQ(state->FailedAssets, (std::vector<std::string>{"images/headers/new.png", "images/products/mug.png"}));
  // A failed path must not keep a hash: the next comparison would take the file for unchanged and
  // never fetch it.
  EXPECT_FALSE(state->AssetHashes.count("images/products/mug.png"));
  EXPECT_FALSE(state->AssetHashes.count("images/headers/new.png"));
  EXPECT_EQ(state->AssetHashes.count("videos/welcome.mp4"), 1u);

  // Once the admin service delivers, the next sync fetches only the two missing files.
  admin_.ResetFaults();
  admin_.ClearRequests();
  // The version is "v2" on both sides now. The list of failed paths in the state is what keeps
  // this sync from stopping at the version check.
  r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_TRUE(r.AssetsFailed.empty());
  EXPECT_EQ(r.AssetsUpdated, 2);
  EXPECT_EQ(admin_.CountRequests("/files/"), 2);
  EXPECT_EQ(ReadTextFile("resources/images/products/mug.png"), std::string(200000, 'M'));
  EXPECT_EQ(MakeService().LoadSyncState()->Version, "v2");
  // All five assets of the second version have a hash again, the unpublished font included.
  EXPECT_EQ(MakeService().LoadSyncState()->AssetHashes.size(), 5u);
  EXPECT_TRUE(MakeService().LoadSyncState()->FailedAssets.empty());
  // Nothing left to fetch: the file keeps its old form, without the list.
  EXPECT_EQ(ReadTextFile("resources/sync-state.json").find("failedAssets"), std::string::npos);
}

TEST_F(SyncTest, AVersionThatReturnsToAnEarlierTextStillBringsItsCatalogue) {
  SyncV1();
  // v2 arrives with one file failing.
  auto v2 = CatalogueV2();
  admin_.SetCatalogue("v2", v2);
  admin_.AddFault({.route = "files", .path = "/files/images/headers/new.png", .status = 500});
  ASSERT_TRUE(MakeService().Sync().Success);
  EXPECT_EQ(GetManifest()->Version, "v2");
  EXPECT_EQ(MakeService().LoadSyncState()->Version, "v2");

  // The admin service goes back to "v1": the kiosk must follow, not think itself up to date.
  admin_.ResetFaults();
  admin_.SetCatalogue("v1", kCatalogueV1, Json{{"name", "Demo"}});
  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(GetManifest()->Version, "v1");
  // The background had left the catalogue with v2 and with it the recorded hashes, so going back
  // to v1 downloads it again.
  EXPECT_EQ(ReadTextFile("resources/images/backgrounds/bg.jpg"), "bg-v1");
  EXPECT_EQ(ReadTextFile("resources/images/products/mug.png"), "mug-v1");

  // And forward again to v2, whose failing file is fetched by the next sync although the
  // version text stays the same.
  admin_.SetCatalogue("v2", v2);
  admin_.AddFault({.route = "files", .path = "/files/images/headers/new.png", .status = 500});
  ASSERT_TRUE(MakeService().Sync().Success);
  EXPECT_FALSE(fs::exists("resources/images/headers/new.png"));
  admin_.ResetFaults();
  admin_.ClearRequests();
  r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsUpdated, 1);
  EXPECT_EQ(admin_.CountRequests("/files/"), 1);
  EXPECT_EQ(ReadTextFile("resources/images/headers/new.png"), "header");
  EXPECT_TRUE(MakeService().LoadSyncState()->FailedAssets.empty());
  admin_.ClearRequests();
  MakeService().Sync();
  EXPECT_EQ(admin_.Requests().size(), 1u);  // up to date: the version check alone
}

TEST_F(SyncTest, AssetPathsThatClimbOutFailWithoutARequestAndNeverForceFullSyncs) {
  // The first four are refused, even "..x/evil.png" and "images/x../y.png", whose odd directory
  // names would not leave the tree. The last two are downloaded, which gives the 2 updated assets
  // below.
  std::vector<AdminSim::Asset> assets = {
      {"../evil.png", "x", ""},
      {"images/../../evil.png", "x", ""},
      {"..x/evil.png", "x", ""},
      {"images/x../y.png", "x", ""},
      {"/images/products/abs.png", "absolute", ""},  // lands inside the catalogue, not at the root
      {"images/products/ok.png", "ok", ""},
  };
  admin_.SetCatalogue("v1", assets);
  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsFailed,
            (std::vector<std::string>{"../evil.png", "images/../../evil.png", "..x/evil.png", "images/x../y.png"}));
  EXPECT_EQ(r.AssetsUpdated, 2);
  EXPECT_FALSE(fs::exists("evil.png"));
  EXPECT_FALSE(fs::exists("resources/evil.png"));
  EXPECT_FALSE(fs::exists("/images/products/abs.png"));
  EXPECT_EQ(ReadTextFile("resources/images/products/abs.png"), "absolute");
  // The refused paths must not appear in a request either: they are turned down before the
  // download and not after it.
  for (const auto& req : admin_.Requests()) {
    std::string path = req["path"];
    EXPECT_EQ(path.find("evil"), std::string::npos) << path;
    EXPECT_EQ(path.find("x../"), std::string::npos) << path;
  }
  // Recorded like the others, so the next check finds the catalogue up to date.
  auto state = MakeService().LoadSyncState();
  EXPECT_EQ(state->Version, "v1");
  // All 6 assets have a hash, the refused ones too, and none is listed as failed. Such a path can
  // never succeed, so listing it would start a full sync at each check.
  EXPECT_EQ(state->AssetHashes.size(), assets.size());
  EXPECT_TRUE(state->FailedAssets.empty());
  admin_.ClearRequests();
  EXPECT_EQ(MakeService().Sync().AssetsTotal, 0);
  EXPECT_EQ(admin_.Requests().size(), 1u);
}

TEST_F(SyncTest, AnUnchangedAssetWhoseLiveFileIsMissingStaysMissing) {
  SyncV1();
  // The state still holds the video's hash. The comparison goes by the recorded hashes and not by
  // the files on disk, so the video counts as unchanged, and there is no live file to link into
  // staging.
  fs::remove("resources/videos/welcome.mp4");
  auto v2 = kCatalogueV1;
  v2[0].content = "mug-v2";
  v2[0].hash = "";
  admin_.SetCatalogue("v2", v2);
  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_TRUE(r.AssetsFailed.empty());
  // The changed product image alone; the missing video is neither downloaded nor reported as
  // failed.
  EXPECT_EQ(r.AssetsUpdated, 1);
  EXPECT_FALSE(fs::exists("resources/videos/welcome.mp4"));
}

TEST_F(SyncTest, AManifestWithoutAssetsEmptiesTheContentDirectories) {
  SyncV1();
  admin_.SetCatalogue("v2", {});
  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsTotal, 0);
  // The four image directories are there but empty, because staging makes them whether or not an
  // asset needs them.
  EXPECT_EQ(Snapshot("resources/images").Paths(),
            (std::vector<std::string>{"backgrounds/", "headers/", "products/", "thumbnails/"}));
  EXPECT_EQ(Snapshot("resources/videos").Size(), 0u);
}

// Makes the rename of one move fail; every other move goes through.
SyncService::Hooks FailingMove(std::string from, std::string to) {
  SyncService::Hooks hooks;
  // The two paths are captured by value, since the hook outlives the parameters of this function.
  // They are strings, so the comparison is by text and not by pointer.
  hooks.rename = [from, to](const char* f, const char* t) {
    if (from == f && to == t) {
      errno = EIO;
      return -1;
    }
    return ::rename(f, t);
  };
  return hooks;
}

TEST_F(SyncTest, ASwapThatFailsAtAnyMoveLeavesTheLiveCatalogueExactlyAsBefore) {
  SyncV1();
  // The old catalogue had no videos directory: the swap must not leave one behind on rollback.
  fs::remove_all("resources/videos");
  admin_.SetCatalogue("v2", CatalogueV2());
  // Taken after the videos directory was removed, so a rollback that left an empty one behind
  // would show as a difference.
  const auto before = Snapshot("resources");
  const auto state_before = ReadTextFile(kSyncStatePath);
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  // The cases follow the order of the swap. Backing up the videos is not among them, because there
  // is no live videos directory to move; that step is tried separately after the loop.
  const Case cases[] = {
      {"resources/images", "resources/.backup/images",
       "failed to swap staging to live: failed to backup current images: rename resources/images "
       "resources/.backup/images: input/output error"},
      {"resources/.staging/images", "resources/images",
       "failed to swap staging to live: failed to move staging images to live: rename resources/.staging/images "
       "resources/images: input/output error"},
      {"resources/.staging/videos", "resources/videos",
       "failed to swap staging to live: failed to move staging videos to live: rename resources/.staging/videos "
       "resources/videos: input/output error"},
      {"resources/.staging/manifest.json", "resources/manifest.json",
       "failed to swap staging to live: failed to move manifest: rename resources/.staging/manifest.json "
       "resources/manifest.json: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = MakeService(FailingMove(c.from, c.to)).Sync();
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message, c.error);
    // The manifest was fetched and read before the swap failed, so this flag is true here, unlike
    // in the failures before the swap.
    EXPECT_TRUE(r.ManifestOK);
    // Staging and backup may remain after a failed swap; all that lies beside them must be as
    // before.
    EXPECT_TRUE(SameTree(Snapshot("resources").Without({".staging/", ".backup/"}), before));
    // The state still names v1, so the next sync finds v2 to be new and tries again.
    EXPECT_EQ(ReadTextFile(kSyncStatePath), state_before);
  }
  // The videos move into the backup, with a videos directory live.
  WriteTextFile("resources/videos/old.mp4", "old");
  const auto with_videos = Snapshot("resources").Without({".staging/", ".backup/"});
  auto r = MakeService(FailingMove("resources/videos", "resources/.backup/videos")).Sync();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->message.starts_with("failed to swap staging to live: failed to backup current videos: "));
  EXPECT_TRUE(SameTree(Snapshot("resources").Without({".staging/", ".backup/"}), with_videos));

  // The next sync starts over and completes.
  r = MakeService().Sync();
  // Succeeds although the failed attempts may have left staging and backup directories behind.
  ASSERT_TRUE(r.Success) << r.Err->message;
  EXPECT_EQ(ReadTextFile("resources/images/products/mug.png"), "mug-v2");
  EXPECT_FALSE(fs::exists(kBackupDir));
}

// Stands for the process dying between two moves of the swap.
struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

TEST_F(SyncTest, ASwapCutShortAtAnyMoveIsRepairedToOneWholeCatalogue) {
  SyncV1();
  const auto old_images = Snapshot("resources/images");
  const auto old_videos = Snapshot("resources/videos");
  const auto old_manifest = ReadTextFile(kManifestPath);
  admin_.SetCatalogue("v2", CatalogueV2());
  // Filled by the first round and compared in each round, so every point of interruption has to
  // end in the same new catalogue.
  testing::TreeSnapshot new_images, new_videos;
  std::string new_manifest;

  // Kill after each number of moves, from none to all five (two backups, two stagings, manifest).
  for (int moves = 0; moves <= 5; ++moves) {
    SCOPED_TRACE(moves);
    int made = 0;
    SyncService::Hooks hooks;
    // Throws where the previous test returned an error: a returned -1 would start the rollback,
    // while a dying process gets no chance to run one.
    hooks.rename = [&](const char* f, const char* t) {
      int i = made++;
      // With moves at 2, for example, calls 0 and 1 are carried out and the third throws.
      if (i == moves) throw Killed();
      int rc = ::rename(f, t);
      // The swap has five moves, so with moves at 5 the line above finds no sixth call to stop.
      // The exception is therefore raised after the fifth rename has been made.
      if (moves == 5 && i == 4) throw Killed();  // right after the manifest move
      return rc;
    };
    EXPECT_THROW(MakeService(hooks).Sync(), Killed);

    // What a restart does first: build the service, which repairs the swap.
    auto repaired = NewSyncService(SyncConfig{admin_.BaseUrl(), "key-1", "site-1"});
    EXPECT_FALSE(fs::exists(kBackupDir));
    auto images = Snapshot("resources/images");
    auto videos = Snapshot("resources/videos");
    std::string manifest = ReadTextFile(kManifestPath);
    ASSERT_TRUE(ParseManifest(manifest));
    // The move of the manifest decides. If it has not happened, the repair brings back the old
    // images, videos and manifest together; once it has, the new catalogue stays.
    if (moves < 5) {
      EXPECT_TRUE(SameTree(images, old_images));
      EXPECT_TRUE(SameTree(videos, old_videos));
      EXPECT_EQ(manifest, old_manifest);
    } else {
      EXPECT_NE(manifest, old_manifest);
      EXPECT_EQ(ReadTextFile("resources/images/products/mug.png"), "mug-v2");
      EXPECT_EQ(ReadTextFile("resources/images/thumbnails/mug.png"), "thumb-v1");
    }

    // The next sync completes with the new catalogue whole.
    auto r = repaired->Sync();
    ASSERT_TRUE(r.Success) << r.Err->message;
    // Empty in the first round only, whose result becomes the measure for the rounds after it.
    if (new_manifest.empty()) {
      new_images = Snapshot("resources/images");
      new_videos = Snapshot("resources/videos");
      new_manifest = ReadTextFile(kManifestPath);
    }
    EXPECT_TRUE(SameTree(Snapshot("resources/images"), new_images));
    EXPECT_TRUE(SameTree(Snapshot("resources/videos"), new_videos));
    EXPECT_EQ(ReadTextFile(kManifestPath), new_manifest);

    // Back to v1 for the next round.
    fs::remove_all("resources");
    admin_.SetCatalogue("v1", kCatalogueV1, Json{{"name", "Demo"}});
    ASSERT_TRUE(MakeService().Sync().Success);
    admin_.SetCatalogue("v2", CatalogueV2());
  }
}

TEST_F(SyncTest, ConcurrentSyncsRunOneAfterTheOther) {
  admin_.SetCatalogue("v1", kCatalogueV1);
  // The delay keeps the first sync busy long enough for the second to start meanwhile.
  admin_.AddFault({.route = "files", .delay_ms = 50});
  SyncResult a, b;
  // Each thread has its own service, so the two syncs have to wait for each other across separate
  // objects. Each writes its own result, which is read after the joins.
  std::thread t1([&] { a = MakeService().Sync(); });
  std::thread t2([&] { b = MakeService().Sync(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.Success);
  EXPECT_TRUE(b.Success);
  // One did the work, the other then found the catalogue up to date.
  EXPECT_EQ(a.AssetsUpdated + b.AssetsUpdated, 5);
  // Five files and two version checks: the second sync asked for the version after the first had
  // finished, and stopped there.
  EXPECT_EQ(admin_.CountRequests("/files/"), 5);
  EXPECT_EQ(admin_.CountRequests("/api/kiosk/manifest/site-1/version"), 2);
}

// Read from another thread while the downloads run, as the interface does.
TEST_F(SyncTest, ProgressCountsFilesAndStatedBytesAsEachDownloadFinishes) {
  // The sum of the content lengths: for the first catalogue 6 + 8 + 5 + 8 + 4 = 31 bytes.
  auto sizes = [](const std::vector<AdminSim::Asset>& assets) {
    std::int64_t total = 0;
    for (const auto& a : assets) total += static_cast<std::int64_t>(a.content.size());
    return total;
  };
  // Runs one sync while a second thread polls the progress, and returns the samples in which a
  // count had changed. The list belongs to that thread until it is joined, so it needs no lock.
  auto watch = [&](const std::vector<AdminSim::Asset>& catalogue, const std::string& version) {
    admin_.SetCatalogue(version, catalogue);
    std::vector<SyncProgress> seen;
    std::atomic<bool> done = false;
    std::thread reader([&] {
      while (!done) {
        SyncProgress p = GetSyncProgress();
        // Figures of a finished sync remain readable, so samples taken while no sync is running
        // are skipped.
        if (p.Running &&
            (seen.empty() || p.AssetsDone != seen.back().AssetsDone || p.AssetsTotal != seen.back().AssetsTotal)) {
          seen.push_back(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto r = MakeService().Sync();
    done = true;
    reader.join();
    EXPECT_TRUE(r.Success) << (r.Err ? r.Err->message : "");
    return seen;
  };
  // Set before the first call of watch. At 60 ms a file against a poll every 2 ms, the steps
  // between start and end can be seen.
  admin_.AddFault({.route = "files", .delay_ms = 60});

  auto first = watch(kCatalogueV1, "v1");
  // A lower bound and not an exact number, as the reader may miss a step when downloads finish
  // close together.
  ASSERT_GE(first.size(), 3u);
  std::int64_t total = sizes(kCatalogueV1);
  for (size_t i = 1; i < first.size(); ++i) {
    EXPECT_GE(first[i].AssetsDone, first[i - 1].AssetsDone);
    EXPECT_GE(first[i].BytesDone, first[i - 1].BytesDone);
  }
  EXPECT_EQ(first.back().AssetsTotal, 5);
  EXPECT_EQ(first.back().BytesTotal, total);
  // At least one sample must lie strictly between 0 and 5; a count that jumped to the end at once
  // would fail here.
  EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                          [](const SyncProgress& p) { return p.AssetsDone > 0 && p.AssetsDone < 5; }));
  SyncProgress after = GetSyncProgress();
  // The flag is cleared at the end, but the counts keep their last values until another sync sets
  // them.
  EXPECT_FALSE(after.Running);
  EXPECT_EQ(after.AssetsDone, 5);
  EXPECT_EQ(after.BytesDone, total);

  // The next version counts only the two files it fetches.
  auto v2 = CatalogueV2();
  watch(v2, "v2");
  after = GetSyncProgress();
  EXPECT_EQ(after.AssetsTotal, 2);
  EXPECT_EQ(after.AssetsDone, 2);
  // The changed image and the new header, 6 bytes each, give 12. The linked files are not part of
  // the total.
  EXPECT_EQ(after.BytesTotal, static_cast<std::int64_t>(v2[0].content.size() + v2.back().content.size()));
}

TEST_F(SyncTest, TheKioskListRefreshRewritesTheManifestOnlyWhenTheListChanged) {
  // No local manifest yet: an error and nothing written.
  admin_.SetCatalogue("v1", kCatalogueV1, Json{{"orderKiosks", Kiosks({{1, "http://192.0.2.3:8080"}})}});
  // The refresh changes an existing manifest and does not create one: without a local file it
  // fails, even though the admin service has a list to offer.
  EXPECT_FALSE(MakeService().SyncOrderKiosks());
  EXPECT_FALSE(fs::exists(kManifestPath));

  ASSERT_TRUE(MakeService().Sync().Success);
  // A rewritten manifest would be expected to have another inode, so an equal one serves as the
  // sign that the file was left alone.
  ino_t inode = Inode(kManifestPath);
  ASSERT_TRUE(MakeService().SyncOrderKiosks());
  EXPECT_EQ(Inode(kManifestPath), inode);  // equal lists: not rewritten

  // The same entries in another order count as different; the other fields stay as they were.
  admin_.SetCatalogue(
      "v9", {},
      Json{{"name", "Other"}, {"orderKiosks", Kiosks({{2, "http://192.0.2.4:8080"}, {1, "http://192.0.2.3:8080"}})}});
  ASSERT_TRUE(MakeService().SyncOrderKiosks());
  auto local = GetManifest();
  ASSERT_TRUE(local);
  // The reply also carried another version, another name and no assets. Only the kiosk list is
  // taken over: a changed version here would not match the files that are on disk.
  EXPECT_EQ(local->Version, "v1");
  EXPECT_EQ(local->OrderKiosks.size(), 2u);
  EXPECT_EQ(local->OrderKiosks[0].KioskNumber, 2);
  EXPECT_EQ(testing::FileMode(kManifestPath), 0644u);

  admin_.AddFault({.route = "*", .path = "/api/kiosk/manifest/site-1", .status = 500});
  auto failed = MakeService().SyncOrderKiosks();
  ASSERT_FALSE(failed);
  // Here the text comes without the "failed to fetch manifest: " that a full sync puts in front of
  // it.
  EXPECT_EQ(failed.error().message, "manifest fetch failed with status 500");
}

TEST(SyncPlan, FetchesWhatChangedComparesKioskListsInOrderAndRefusesPathsThatClimbOut) {
  std::vector<Asset> assets = {{"a", "1", 0, ""}, {"b", "2", 0, ""}, {"c", "3", 0, ""}};
  // "a" has the recorded hash and drops out. "b" has another one and "c" has none, so both are to
  // be fetched, in the order of the manifest.
  auto diff = computeAssetDiff(assets, {{"a", "1"}, {"b", "changed"}});
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0].Path, "b");
  EXPECT_EQ(diff[1].Path, "c");
  EXPECT_NE(findAsset(diff, "c"), nullptr);
  EXPECT_EQ(findAsset(diff, "a"), nullptr);

  EXPECT_TRUE(orderKiosksEqual({{1, "http://a"}}, {{1, "http://a"}}));
  // Addresses are compared as text, so a trailing slash is enough to make two lists differ.
  EXPECT_FALSE(orderKiosksEqual({{1, "http://a"}}, {{1, "http://a/"}}));
  EXPECT_FALSE(orderKiosksEqual({{1, "x"}, {2, "y"}}, {{2, "y"}, {1, "x"}}));
  EXPECT_FALSE(orderKiosksEqual({}, {{1, "x"}}));

  // An asset counts as a directory when another asset lies below it. "./images/b" is recognised as
  // the parent of "images/b/c.png" and returned in its own spelling, while "imagesx" merely begins
  // with the same letters.
  std::vector<Asset> tree = {{"images", "", 0, ""},
                             {"images/a.png", "", 0, ""},
                             {"images/b/c.png", "", 0, ""},
                             {"./images/b", "", 0, ""},
                             {"imagesx", "", 0, ""}};
  EXPECT_EQ(DirectoryAssetPaths(tree), (std::set<std::string>{"images", "./images/b"}));

  // Besides paths that climb out, the list has some that name no file: the empty path, ".", and
  // "images/" with its trailing slash.
  for (const char* bad : {"..", "../x", "a/../../x", "..x/y", "a/b../c", "./../x", "x/..", "images/", ".", ""}) {
    EXPECT_FALSE(IsUsableAssetPath(bad)) << bad;
  }
  // The length is given because a string built from the literal alone would end at the zero byte
  // and test the usable path "a.png". Five letters, the zero byte and "b" make 7.
  EXPECT_FALSE(IsUsableAssetPath(std::string("a.png\0b", 7)));
  // "/../x" is usable because nothing lies above the root, so it still ends inside the tree.
  // "%2e%2e/x" is taken as it is written, without decoding the escapes.
  for (const char* good : {"images/a.png", "/images/a.png", "/../x", "a..", "images/a..png", "%2e%2e/x"}) {
    EXPECT_TRUE(IsUsableAssetPath(good)) << good;
  }
}

TEST(SyncState, MissingFileIsTheEmptyStateAndNullHashesAreEmpty) {
  testing::TempWorkDir dir;
  // An empty configuration is enough, as loading and saving the state touch files only and send no
  // request.
  SyncService service(SyncConfig{}, std::make_shared<HttpClient>(std::chrono::seconds(1)), {});
  auto empty = service.LoadSyncState();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, "");
  EXPECT_EQ(FormatRFC3339Nano(empty->LastSyncTime), kZeroTimeText);
  EXPECT_TRUE(empty->AssetHashes.empty());
  WriteTextFile(kSyncStatePath, R"({"version":"v","lastSyncTime":"2024-05-01T10:00:00.5+02:00","assetHashes":null})");
  auto state = service.LoadSyncState();
  ASSERT_TRUE(state);
  // The time comes back with its own offset and fraction; it is not converted to UTC on the way.
  EXPECT_EQ(FormatRFC3339Nano(state->LastSyncTime), "2024-05-01T10:00:00.5+02:00");
  ASSERT_TRUE(service.SaveSyncState(*state));
  // The null hashes are written back as an empty object and the empty result is kept as a key,
  // while an empty list of failed paths is left out.
  EXPECT_EQ(ReadTextFile(kSyncStatePath),
            "{\n  \"version\": \"v\",\n  \"lastSyncTime\": \"2024-05-01T10:00:00.5+02:00\",\n  \"lastResult\": \"\",\n"
            "  \"assetHashes\": {}\n}");
}

}  // namespace
}  // namespace pexa
