/*
 * Runs the real kiosk program against an in-process admin simulator and checks the catalogue a
 * sync leaves behind, both on disk and as served over HTTP. Two of the tests settle when a startup
 * sync happens and what the synced files look like to a browser; the last one kills the program in
 * the middle of syncs. For that one, the directory on disk and the simulator's asset list are both
 * turned into maps from relative path to content, so that whole catalogues can be compared with
 * one equality check.
 */
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "kiosk_process.h"
#include "platform/files.h"
#include "platform/json.h"
#include "services/manifest.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keys are paths relative to the directory, so the result can be compared with Expected wherever
// the working directory lies. A missing directory gives an empty map, because the iterator would
// throw on it.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadTextFile(e.path().string());
  }
  return out;
}

// Cuts the length of "images/" off each path to match the keys of Tree over resources/images:
// "images/products/p000.png" becomes "products/p000.png". The prefix itself is not checked, so
// pass assets under images/ only.
std::map<std::string, std::string> Expected(const std::vector<AdminSim::Asset>& assets) {
  std::map<std::string, std::string> out;
  for (const auto& a : assets) out[a.path.substr(std::string("images/").size())] = a.content;
  return out;
}

// Whether the tree holds exactly the expected files, with a short account when not.
::testing::AssertionResult SameTree(const std::map<std::string, std::string>& got,
                                    const std::map<std::string, std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  int missing = 0, wrong = 0, extra = 0;
  std::string first;
  for (const auto& [path, content] : want) {
    auto it = got.find(path);
    if (it == got.end())
      ++missing;
    else if (it->second != content)
      ++wrong;
    else
      continue;
    // The example path comes from the missing and different files; extra files are counted but not
    // named.
    if (first.empty()) first = path;
  }
  for (const auto& [path, content] : got) extra += want.count(path) ? 0 : 1;
  return ::testing::AssertionFailure() << missing << " missing, " << wrong << " different, " << extra
                                       << " extra files (first: " << first << ")";
}

// A catalogue of many small images, half of which change between the two versions.
std::vector<AdminSim::Asset> ManyAssets(int version, int count) {
  std::vector<AdminSim::Asset> out;
  for (int i = 0; i < count; ++i) {
    // Even indexes follow the version and odd ones stay at 1, so 150 of 300 files differ between
    // versions 1 and 2. Changed files keep their size, since just one digit differs, so comparing
    // sizes would not reveal a mixed catalogue.
    int v = i % 2 == 0 ? version : 1;
    std::string content =
        fmt::format("asset {} of version {} ", i, v) + std::string(4096, static_cast<char>('a' + i % 26));
    out.push_back({fmt::format("images/products/p{:03}.png", i), content, ""});
  }
  return out;
}

TEST(CatalogueE2E, StartupSyncServesManifestImagesAndVideoRanges) {
  AdminSim admin{AdminSim::InProcess()};
  std::string video(8 * 1024 * 1024, '\0');
  // The pattern repeats after 251 bytes, which does not divide a power-of-two block size, so a
  // range served from a wrong block offset shows up as different content.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7 % 251);
  admin.SetCatalogue("v1", {{"images/products/mug.png", "\x89PNG\r\n\x1a\nmug", ""}, {"videos/welcome.mp4", video, ""}},
                     Json{{"name", "Demo"},
                          {"backgroundImage", "images/products/mug.png"},
                          {"products", Json::array({Json{{"id", "33333333-3333-3333-3333-333333333333"},
                                                         {"productImage", "images/products/mug.png"}}})}});
  auto env = admin.KioskEnv();
  env["PEXA_SYNC_ON_STARTUP"] = "true";
  KioskProcess kiosk(KioskProcess::Options{.env = env});
  ASSERT_TRUE(kiosk.Process().Running());
  std::string out = kiosk.Process().Stdout();
  EXPECT_NE(out.find("Running startup sync...\nStartup sync completed: 2 assets total, 2 updated\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Periodic sync: started (every 5 minutes)\n"), std::string::npos);
  // Only loopback exists here: no address header goes out.
  for (const auto& req : admin.Requests()) EXPECT_FALSE(req["headers"].contains("X-Kiosk-Address")) << req["path"];

  auto manifest = kiosk.Call("GET", "/api/manifest");
  ASSERT_EQ(manifest.status, 200);
  auto m = ParseManifest(manifest.body);
  ASSERT_TRUE(m);
  // The simulator's manifest has the path without a leading slash; the kiosk serves it with one,
  // which lets the path be requested as it stands below.
  EXPECT_EQ(m->BackgroundImage, "/images/products/mug.png");
  EXPECT_EQ(m->Products->at(0).ProductImage, "/images/products/mug.png");
  EXPECT_TRUE(m->Assets.empty());

  auto image = kiosk.Call("GET", m->BackgroundImage);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.headers["content-type"], "image/png");

  // The video as a browser plays it: ranges, validation, unsatisfiable ranges.
  auto head = kiosk.Call("GET", "/resources/videos/welcome.mp4", "", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, video.substr(0, 2));
  EXPECT_EQ(head.headers["content-range"], fmt::format("bytes 0-1/{}", video.size()));
  auto middle = kiosk.Call("GET", "/resources/videos/welcome.mp4", "", {{"Range", "bytes=5000000-"}});
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.body, video.substr(5000000));
  auto whole = kiosk.Call("GET", "/resources/videos/welcome.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, video);
  auto cached =
      kiosk.Call("GET", "/resources/videos/welcome.mp4", "", {{"If-Modified-Since", whole.headers["last-modified"]}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  // Offsets start at 0, so the file size is the first offset past the last byte and the smallest
  // start that must give 416.
  auto beyond =
      kiosk.Call("GET", "/resources/videos/welcome.mp4", "", {{"Range", fmt::format("bytes={}-", video.size())}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(kiosk.Call("GET", "/resources/sync-state.json").status, 404);
  // The encoded dots decode to "..", which would lead from images to the manifest beside it. The
  // expected answer is 403, not a 404.
  EXPECT_EQ(kiosk.Call("GET", "/images/%2e%2e/manifest.json").status, 403);

  auto status = kiosk.Call("GET", "/api/sync/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ((*ParseJson(status.body))["assetCount"], 2);
}

TEST(CatalogueE2E, OnlyExactlyTrueRunsAStartupSync) {
  AdminSim admin{AdminSim::InProcess()};
  admin.SetCatalogue("v1", {});
  for (const char* value : {"TRUE", "1"}) {
    auto env = admin.KioskEnv();
    env["PEXA_SYNC_ON_STARTUP"] = value;
    KioskProcess kiosk(KioskProcess::Options{.env = env});
    EXPECT_EQ(kiosk.Process().Stdout().find("Running startup sync"), std::string::npos) << value;
  }
  // Heartbeats go out at start whatever the setting; no catalogue request does.
  EXPECT_EQ(admin.Requests("version").size(), 0u);
  EXPECT_EQ(admin.Requests("manifest").size(), 0u);
}

// The kiosk is killed with SIGKILL at random moments of a sync of many files. After each kill and
// restart the live catalogue is the old or the new one whole, the manifest parses, and the next
// sync completes.
TEST(CatalogueE2E, KilledAtRandomMomentsOfASyncTheCatalogueStaysWhole) {
  constexpr int kAssets = 300;
  AdminSim admin{AdminSim::InProcess()};
  std::string workdir = (fs::temp_directory_path() / fmt::format("pexa-crash-{}", ::getpid())).string();
  fs::create_directories(workdir);
  auto env = admin.KioskEnv();
  auto v1 = ManyAssets(1, kAssets);
  auto v2 = ManyAssets(2, kAssets);
  admin.SetCatalogue("v1", v1);

  auto start = [&] { return std::make_unique<KioskProcess>(KioskProcess::Options{.env = env, .workdir = workdir}); };
  auto kiosk = start();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kiosk->Call("POST", "/api/sync").status, 200);
  // The first sync fetches all 300 files, and its duration is the upper bound for the kill delays.
  // Later syncs have 150 changed files, so a late kill may find the sync already finished; the
  // checks accept either version for that reason.
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(SameTree(Tree(workdir + "/resources/images"), Expected(v1)));

  // The fixed seed repeats the same random sequence, though the delays still scale with the
  // measured duration.
  std::mt19937 rng(20240501);
  int current = 1;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    int target = current == 1 ? 2 : 1;
    admin.SetCatalogue(target == 1 ? "v1" : "v2", target == 1 ? v1 : v2);
    // A changing half is fetched and the other half linked: kill within about that long.
    auto delay = std::chrono::microseconds(std::uniform_int_distribution<long long>(0, full.count())(rng));
    std::thread request([&] { kiosk->Call("POST", "/api/sync"); });
    std::this_thread::sleep_for(delay);
    // The order matters: the kill breaks the connection the request thread waits on, Wait sees the
    // old process end before another uses the same directory, and the join comes before kiosk is
    // reassigned, because the thread uses that pointer.
    kiosk->Process().Kill(SIGKILL);
    kiosk->Process().Wait(10s);
    request.join();

    kiosk = start();
    ASSERT_TRUE(kiosk->Process().Running());
    auto images = Tree(workdir + "/resources/images");
    auto manifest = ParseManifest(ReadTextFile(workdir + "/resources/manifest.json"));
    ASSERT_TRUE(manifest);
    // The manifest and the files it goes with form one catalogue.
    if (manifest->Version == "v1") {
      EXPECT_TRUE(SameTree(images, Expected(v1)));
    } else {
      EXPECT_EQ(manifest->Version, "v2");
      EXPECT_TRUE(SameTree(images, Expected(v2)));
    }
    // A restart has to clear up what an interrupted swap left, so no backup directory may remain.
    EXPECT_FALSE(fs::exists(workdir + "/resources/.backup"));

    auto r = kiosk->Call("POST", "/api/sync");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ((*ParseJson(r.body))["assetsFailed"], nullptr);
    EXPECT_TRUE(SameTree(Tree(workdir + "/resources/images"), Expected(target == 1 ? v1 : v2)));
    // The second sync reached the target, so the next round heads for the other version and again
    // has half of the files to change.
    current = target;
  }
  kiosk.reset();
  fs::remove_all(workdir);
}

}  // namespace
}  // namespace pexa::testing
