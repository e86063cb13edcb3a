#include "routes/tasks.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "admin_sync.h"
#include "services/heartbeat.h"
#include "services/order_upload.h"
#include "services/sync.h"
#include "test_support.h"

namespace pexa {
namespace {

// The uploader task's run log: silent when nothing was received, one line otherwise.
TEST(OrderUploaderTask, RunLogLines) {
  testing::TempWorkDir dir;
  testing::AdminSim admin{testing::AdminSim::InProcess()};
  Services services;
  auto run = [&] {
    ::testing::internal::CaptureStdout();
    RunOrderUploader(services);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(run(), "");  // no service: nothing to do

  services.order_upload.store(
      std::make_shared<OrderUploadService>(SyncConfig{admin.BaseUrl(), "", ""}, kOrderUploadStatePath, kOrdersDBPath));
  EXPECT_EQ(run(), "Order uploader: no API key configured\n");

  services.order_upload.store(std::make_shared<OrderUploadService>(SyncConfig{admin.BaseUrl(), "key-1", ""},
                                                                   kOrderUploadStatePath, kOrdersDBPath));
  EXPECT_EQ(run(), "");  // no orders yet
  auto store = services.orders.load();
  ASSERT_TRUE(store->CreateOrder("p", std::nullopt, ""));
  ASSERT_TRUE(store->CreateOrder("p", std::nullopt, ""));
  admin.AddFault({.route = "orders", .status = 502});
  EXPECT_EQ(run(), "Order uploader: failed to upload orders: server returned status 502\n");
  admin.ResetFaults();
  EXPECT_EQ(run(), "Order uploader: uploaded 2 orders (0 duplicates)\n");

  // Everything already held: received 0, so nothing is logged although the batch went out.
  testing::WriteTextFile(kOrderUploadStatePath, R"({"lastUploadedId": 0})");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(admin.OrderBatches().size(), 3u);
  EXPECT_EQ(admin.Orders()["duplicates"], 2);
}

TEST(HeartbeatTaskTest, BeatsAtOnceThenEachPeriodWithTheServiceCurrentThen) {
  testing::AdminSim sim(testing::AdminSim::InProcess("site-1", "old"));
  sim.AddKiosk("new", 2, "order");
  Services services;
  auto use_key = [&](const std::string& key) {
    services.heartbeat.store(std::make_shared<HeartbeatService>(SyncConfig{sim.BaseUrl(), key, ""}, "1",
                                                                std::chrono::seconds(5), [] { return ""; }));
  };
  use_key("old");
  auto count_with = [&](const std::string& key) {
    int n = 0;
    for (const auto& beat : sim.Heartbeats()) n += beat["apiKey"] == key ? 1 : 0;
    return n;
  };
  auto wait_until = [](const std::function<bool()>& done) {
    return testing::Eventually(done, std::chrono::seconds(4), std::chrono::milliseconds(10));
  };
  // A long period: only the beat at start can arrive.
  ::testing::internal::CaptureStdout();
  auto slow = startHeartbeat(services, std::chrono::hours(1));
  EXPECT_TRUE(wait_until([&] { return count_with("old") == 1; }));
  slow->Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Heartbeat: started (every 1 minute)\n");

  auto task = startHeartbeat(services, std::chrono::milliseconds(40));
  EXPECT_TRUE(wait_until([&] { return count_with("old") >= 3; }));
  use_key("new");
  EXPECT_TRUE(wait_until([&] { return count_with("new") >= 2; }));
  // Failures cost one line each.
  sim.AddFault({.route = "heartbeat", .status = 500});
  ::testing::internal::CaptureStdout();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  task->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Heartbeat: heartbeat failed with status 500\n"), std::string::npos) << out;
  // An empty reference sends nothing.
  services.heartbeat.store(nullptr);
  sim.ClearRequests();
  SendHeartbeatNow(services);
  EXPECT_EQ(sim.CountRequests("/"), 0);
}

// The periodic sync against the simulator, with a service put in place (or taken away) while it runs.
class PeriodicSyncTaskTest : public ::testing::Test {
 protected:
  void UseAdmin() {
    services_.sync.store(testing::SyncServiceAt(admin_, {[] { return std::string(); }, nullptr}));
  }

  testing::TempWorkDir dir_;
  testing::AdminSim admin_{testing::AdminSim::InProcess()};
  Services services_;
};

TEST_F(PeriodicSyncTaskTest, PeriodicTaskSyncsThenRefreshesTheKioskListOnTheCurrentService) {
  auto kiosks = [](int number) {
    return Json{{"orderKiosks", Json::array({Json{{"kioskNumber", number}, {"address", "http://192.0.2.3:8080"}}})}};
  };
  admin_.SetCatalogue("v1", {{"images/products/a.png", "a", ""}}, kiosks(1));
  // Started before any service exists, as on a kiosk that enrols later: runs do nothing until one
  // is put in place, and then use it.
  auto task = startPeriodicSync(services_, std::chrono::milliseconds(50));
  auto wait_for_kiosk = [](int number) {
    return testing::Eventually(
        [number] {
          auto m = GetManifest();
          return m && !m->OrderKiosks.empty() && m->OrderKiosks[0].KioskNumber == number;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(25));
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(admin_.CountRequests("/"), 0);
  UseAdmin();
  ASSERT_TRUE(wait_for_kiosk(1));
  EXPECT_EQ(testing::ReadTextFile("resources/images/products/a.png"), "a");
  // The same version with another kiosk list: only the refresh can bring it.
  admin_.SetCatalogue("v1", {{"images/products/a.png", "a", ""}}, kiosks(2));
  EXPECT_TRUE(wait_for_kiosk(2));
  // Emptied (as a factory reset does): the runs stop reaching the admin service.
  services_.sync.store(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  admin_.ClearRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(admin_.CountRequests("/"), 0);
  task->Stop();
}

}  // namespace
}  // namespace pexa
