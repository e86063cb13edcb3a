/*
 * Drives the sync routes over HTTP, with a simulated admin service behind them, and compares the
 * JSON replies. The fixture starts the server with no sync service in place, and a test that needs
 * one puts it there afterwards. Faults set on the simulator make single requests fail, which shows
 * how a failed version check differs from failed downloads.
 */
#include "routes/sync.h"

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "admin_sync.h"
#include "local_server.h"
#include "services/sync.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::AdminSim;

class SyncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupSyncRoutes(server_.Server(), services_);
    server_.Start();
  }
  // Works although the server is already running, because the routes look the service up in
  // services_ when a request arrives.
  void UseAdmin() {
    services_.sync.store(testing::SyncServiceAt(admin_, {[] { return std::string(); }, nullptr}));
  }
  // A body that isn't valid JSON comes back as a null value, so it fails the comparison in the
  // test instead of stopping it.
  std::pair<int, Json> Call(const std::string& method, const std::string& path) {
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), method, path);
    auto body = ParseJson(r.body);
    return {r.status, body ? *body : Json()};
  }

  testing::TempWorkDir dir_;
  AdminSim admin_{AdminSim::InProcess()};
  Services services_;
  // Declared last and so destroyed first, while the services its routes use still exist.
  testing::LocalServer server_;
};

TEST_F(SyncRoutesTest, NoServiceAnswers503) {
  for (const auto& [method, path] : {std::pair{"POST", "/api/sync"}, std::pair{"GET", "/api/sync/status"}}) {
    auto [status, body] = Call(method, path);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, (Json{{"error", "Sync service not configured"}}));
  }
}

// The POST replies only when the sync is over, so progress can be read right after it. The two
// files hold 5 and 10 bytes, which gives the 15.
TEST_F(SyncRoutesTest, ProgressAfterASyncReportsItsDownloads) {
  UseAdmin();
  admin_.SetCatalogue("v1", {{"images/a.png", "12345", ""}, {"videos/welcome.mp4", "1234567890", ""}});
  ASSERT_EQ(Call("POST", "/api/sync").first, 200);
  auto [status, body] = Call("GET", "/api/sync/progress");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"running", false},
                        {"assetsDone", 2},
                        {"assetsTotal", 2},
                        {"bytesDone", 15},
                        {"bytesTotal", 15},
                        {"currentAsset", ""}}));
}

TEST_F(SyncRoutesTest, SyncAndStatusReplies) {
  UseAdmin();
  auto [status, body] = Call("GET", "/api/sync/status");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body,
            (Json{{"version", ""}, {"lastSyncTime", "0001-01-01T00:00:00Z"}, {"lastResult", ""}, {"assetCount", 0}}));

  admin_.AddFault({.route = "*", .path = "/api/kiosk/manifest/site-1/version", .status = 401});
  std::tie(status, body) = Call("POST", "/api/sync");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, (Json{{"success", false},
                        {"error", "failed to check for updates: version check failed with status 401"},
                        {"manifestOk", false},
                        {"assetsTotal", 0},
                        {"assetsUpdated", 0},
                        {"assetsFailed", nullptr}}));
  admin_.ResetFaults();

  admin_.SetCatalogue(
      "v1", {{"images/products/a.png", "a", ""}, {"images/products/b.png", "b", ""}, {"videos/c.mp4", "c", ""}});
  admin_.AddFault({.route = "*", .path = "/files/images/products/a.png", .status = 404});
  admin_.AddFault({.route = "*", .path = "/files/videos/c.mp4", .status = 500});
  std::tie(status, body) = Call("POST", "/api/sync");
  EXPECT_EQ(status, 200);
  // Failed downloads don't fail the sync: the reply is still 200 with success true. Of 3 assets, 1
  // was updated and the other 2 are listed by path. With no failures the list is null, not an
  // empty array.
  EXPECT_EQ(body, (Json{{"success", true},
                        {"manifestOk", true},
                        {"assetsTotal", 3},
                        {"assetsUpdated", 1},
                        {"assetsFailed", {"images/products/a.png", "videos/c.mp4"}}}));

  admin_.ResetFaults();
  // With the faults gone this run can fetch the two assets that failed, so the next one finds
  // nothing left to do and reports 0 of 0.
  Call("POST", "/api/sync");
  std::tie(status, body) = Call("POST", "/api/sync");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"success", true},
                        {"manifestOk", true},
                        {"assetsTotal", 0},
                        {"assetsUpdated", 0},
                        {"assetsFailed", nullptr}}));

  std::tie(status, body) = Call("GET", "/api/sync/status");
  EXPECT_EQ(body["version"], "v1");
  EXPECT_EQ(body["lastResult"], "success");
  // Counts the assets of the catalogue, not those of the last run, which had 0.
  EXPECT_EQ(body["assetCount"], 3);
  EXPECT_NE(body["lastSyncTime"], "0001-01-01T00:00:00Z");

  // The state is read from disk for the request, so damaging the file after a good reply is enough
  // to make the next one fail.
  testing::WriteTextFile(kSyncStatePath, "{broken");
  std::tie(status, body) = Call("GET", "/api/sync/status");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, (Json{{"error", "Failed to get sync status"}}));
}

}  // namespace
}  // namespace pexa
