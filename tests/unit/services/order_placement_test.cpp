#include "services/order_placement.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "no_threads.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::TempWorkDir;
using testing::WriteTextFile;

OrderRequest Request(std::string product_id) {
  OrderRequest request;
  request.ProductID = std::move(product_id);
  request.CustomerName = "Anna";
  return request;
}

TEST(OrderPlacementTest, PrintingFailuresAreLoggedAndNeverFailTheOrder) {
  TempWorkDir dir;
  WriteTextFile("resources/config.json", R"({"kioskType": "order", "kioskNumber": 4})", 0600);
  OrderService store("resources/orders.db");
  std::vector<std::string> calls;
  OrderPrinters failing{
      .receipt = [&](const Order& order, std::int64_t kiosk) -> Status {
        calls.push_back(fmt::format("receipt {} kiosk {}", order.ID, kiosk));
        return Fail("paper out");
      },
      .photo = [&](const Order& order) -> Status {
        calls.push_back(fmt::format("photo {}", order.ID));
        return Fail("queue gone");
      },
  };
  ::testing::internal::CaptureStdout();
  auto order = PlaceOrder(store, Request("p1"), failing, nullptr);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(order.has_value()) << order.error().message;
  EXPECT_EQ(order->ID, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"receipt 1 kiosk 4", "photo 1"}));
  EXPECT_EQ(log, "Info: Skipping receipt printing - paper out\nInfo: Skipping photo printing - queue gone\n");
  auto stored = store.GetOrder(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->CustomerName, "Anna");
}

// A stored and printed order stands even when its immediate upload cannot get a thread; the batch
// upload sends it later.
TEST(OrderPlacementTest, AnUploadThatCannotStartNeverFailsTheOrder) {
  TempWorkDir dir;
  OrderService store("resources/orders.db");
  OrderPrinters quiet{
      .receipt = [](const Order&, std::int64_t) -> Status { return Ok(); },
      .photo = [](const Order&) -> Status { return Ok(); },
  };
  auto uploader = NewOrderUploadService("http://127.0.0.1:1", "k", "");
  int rc = testing::RunWithoutNewThreads([&] {
    ::testing::internal::CaptureStdout();
    auto order = PlaceOrder(store, Request("p1"), quiet, uploader);
    std::string log = ::testing::internal::GetCapturedStdout();
    if (!order || order->ID != 1) return 1;
    return log.starts_with("Order upload: could not start the upload of order 1: ") ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(store.GetOrder(1).has_value());
}

TEST(OrderPlacementTest, StoreFailureFailsBeforePrinting) {
  TempWorkDir dir;
  WriteTextFile("resources", "a file where the directory belongs");
  OrderService store("resources/orders.db");
  int printed = 0;
  OrderPrinters counting{
      .receipt = [&](const Order&, std::int64_t) -> Status { return ++printed, Ok(); },
      .photo = [&](const Order&) -> Status { return ++printed, Ok(); },
  };
  auto order = PlaceOrder(store, Request("p1"), counting, nullptr);
  EXPECT_FALSE(order.has_value());
  EXPECT_EQ(printed, 0);
}

TEST(OrderPlacementTest, PrintOrderUsesTheGivenKioskNumber) {
  std::int64_t seen = -1;
  OrderPrinters printers{
      .receipt = [&](const Order&, std::int64_t kiosk) -> Status { return seen = kiosk, Ok(); },
      .photo = [](const Order&) -> Status { return Ok(); },
  };
  ::testing::internal::CaptureStdout();
  PrintOrder(Order{}, 17, printers);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(seen, 17);
}

}  // namespace
}  // namespace pexa
