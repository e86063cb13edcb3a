// The catalogue over a slow shop link and on a small disk, with the real program.
#include <atomic>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "admin_sim.h"
#include "kiosk_process.h"
#include "netns.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "small_disk.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 20 MB at 4 Mbit/s is about 40 s: well past the 30 s that bounds every admin request, so only a
// download bounded by its stall limit gets there.
TEST(CatalogueDownloadE2E, AVideoLongerThanTheRequestLimitArrivesOverASlowLink) {
  RunInPrivateNetwork([] {
    SlowLoopback("4mbit");
    AdminSim admin{AdminSim::InProcess()};
    constexpr std::int64_t kSize = 20'000'000;
    admin.PutGeneratedAsset("videos/welcome.mp4", kSize);
    KioskProcess kiosk(KioskProcess::Options{.env = admin.KioskEnv()});
    ASSERT_TRUE(kiosk.Process().Running());

    std::atomic<bool> done{false};
    Result<HttpClientResponse> reply = Fail("not run");
    auto start = std::chrono::steady_clock::now();
    std::thread sync([&] {
      reply = HttpClient(300s).Post("http://127.0.0.1:" + std::to_string(kiosk.Port()) + "/api/sync");
      done = true;
    });
    // Midway, the progress names the file and counts the bytes on disk.
    Json midway;
    Eventually(
        [&] {
          auto p = ParseJson(kiosk.Call("GET", "/api/sync/progress").body);
          if (p && (*p)["bytesDone"].get<std::int64_t>() > kSize / 4) midway = *p;
          return done || !midway.is_null();
        },
        120s);
    sync.join();
    auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200) << reply->body;
    auto body = ParseJson(reply->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["assetsUpdated"], 1);
    EXPECT_TRUE((*body)["assetsFailed"].is_null()) << reply->body;
    EXPECT_GT(took, 30s);
    EXPECT_EQ(ReadTextFile(kiosk.WorkDir() + "/resources/videos/welcome.mp4"),
              ReadTextFile(admin.DataDir() + "/files/videos/welcome.mp4"));
    ASSERT_FALSE(midway.is_null());
    EXPECT_EQ(midway["running"], true);
    EXPECT_EQ(midway["currentAsset"], "videos/welcome.mp4");
    EXPECT_EQ(midway["bytesTotal"], kSize);
    EXPECT_LT(midway["bytesDone"].get<std::int64_t>(), kSize);
  });
}

// The catalogue fills a 64 MiB disk only down to the reserve kept for orders (16 MB), so orders are still
// stored and printed; on a disk that is truly full an order fails clearly and the database stays
// whole.
TEST(CatalogueDownloadE2E, TheReserveKeepsOrdersWorkingAndAFullDiskFailsAnOrderCleanly) {
  AdminSim admin;
  ASSERT_TRUE(admin.Ready());
  std::string product_id = admin.Manifest()["products"][0]["id"].get<std::string>();
  admin.PutGeneratedAsset("videos/a.mp4", 30'000'000, 1);
  admin.PutGeneratedAsset("videos/b.mp4", 16'000'000, 2);
  admin.PutGeneratedAsset("videos/c.mp4", 12'000'000, 3);
  TempDir workdir("pexa-small-disk");
  SmallDisk disk(workdir.Path() + "/work", 64);
  ASSERT_TRUE(disk.Mounted());
  auto env = admin.EnrolledOrderKiosk(workdir.Path());
  env["CUPS_SERVER"] = workdir.Path() + "/no-cups.sock";
  env["PEXA_DISK_RESERVE_MB"] = "16";
  WriteTextFile(workdir.Path() + "/devroot/dev/usb/lp0", "");  // the receipt printer's capture file
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = workdir.Path() + "/work", .wait_ready = false});
  ASSERT_TRUE(kiosk.WaitHealthy(120s)) << kiosk.Process().Stdout();

  // a and b fit above the reserve; c would cross it and waits for room.
  std::string out = kiosk.Process().Stdout();
  EXPECT_NE(out.find("Warning: catalogue file videos/c.mp4 skipped: it needs 12.0 MB more and "), std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(workdir.Path() + "/work/resources/videos/a.mp4"));
  EXPECT_TRUE(fs::exists(workdir.Path() + "/work/resources/videos/b.mp4"));
  EXPECT_FALSE(fs::exists(workdir.Path() + "/work/resources/videos/c.mp4"));
  auto state = ParseJson(ReadTextFile(workdir.Path() + "/work/resources/sync-state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["failedAssets"], Json::array({"videos/c.mp4"}));
  auto space = fs::space(workdir.Path() + "/work");
  EXPECT_LT(space.available, 22'000'000u);
  EXPECT_GE(space.available, 16'000'000u);

  std::string order = DumpCompact(Json{{"product_id", product_id}, {"customer_name", "Anna"}});
  auto placed = kiosk.Call("POST", "/api/process-order", order, {{"Content-Type", "application/json"}});
  ASSERT_EQ(placed.status, 201) << placed.body;
  EXPECT_GT(fs::file_size(workdir.Path() + "/devroot/dev/usb/lp0"), 0u);

  disk.Fill();
  auto refused = kiosk.Call("POST", "/api/process-order", order, {{"Content-Type", "application/json"}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  auto error = ParseJson(refused.body);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["error"], "Failed to process order");
  EXPECT_NE((*error)["details"].get<std::string>().find("disk is full"), std::string::npos) << refused.body;

  SQLite::Database db(workdir.Path() + "/work/resources/orders.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM orders").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT customer_name FROM orders").getString(), "Anna");
}

}  // namespace
}  // namespace pexa::testing
