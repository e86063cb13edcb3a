#include "routes/order_upload.h"

#include <gtest/gtest.h>

#include "admin_sim.h"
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

}  // namespace
}  // namespace pexa
