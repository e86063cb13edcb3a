#include "services/order_placement.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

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

// A stored order is printed and stands even when no thread can be had: the receipt is printed on the
// request's own thread, and the batch upload sends the order later.
TEST(OrderPlacementTest, NoThreadsNeverFailOrSkipTheOrder) {
  TempWorkDir dir;
  OrderService store("resources/orders.db");
  int receipts = 0;
  OrderPrinters quiet{
      .receipt = [&](const Order&, std::int64_t) -> Status { return ++receipts, Ok(); },
      .photo = [](const Order&) -> Status { return Ok(); },
  };
  auto uploader = NewOrderUploadService("http://127.0.0.1:1", "k", "");
  int rc = testing::RunWithoutNewThreads([&] {
    ::testing::internal::CaptureStdout();
    auto order = PlaceOrder(store, Request("p1"), quiet, uploader);
    std::string log = ::testing::internal::GetCapturedStdout();
    if (!order || order->ID != 1) return 1;
    if (receipts != 1) return 2;
    if (!log.starts_with("Order printing: no thread for the receipt of order 1 (")) return 3;
    return log.find("\nOrder upload: could not start the upload of order 1: ") != std::string::npos ? 0 : 4;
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

TEST(OrderPlacementTest, AnOrderPrintedAgainCarriesTheKioskNumberItIsGiven) {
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

// A printer that holds the receipt (stalled, or busy with another job) delays the reply by the
// receipt wait at most; the receipt still finishes afterwards and the photo is not held back.
TEST(OrderPlacementTest, ASlowReceiptHoldsTheReplyOnlyForTheReceiptWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto printed = std::make_shared<std::promise<void>>();
  auto receipt_done = printed->get_future();
  bool photo = false;
  OrderPrinters slow{
      .receipt = [released, printed](const Order&, std::int64_t) -> Status {
        released.wait();
        printed->set_value();
        return Fail("paper out");
      },
      .photo = [&](const Order&) -> Status { return photo = true, Ok(); },
      .receipt_wait = std::chrono::milliseconds(50),
  };
  Order order;
  order.ID = 12;
  ::testing::internal::CaptureStdout();
  PrintOrder(order, 3, slow);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "Info: Receipt of order 12 still printing after 0.05 s; answering without it\n");
  EXPECT_TRUE(photo);
  EXPECT_EQ(receipt_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(receipt_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A print kiosk whose receipt printer is listed but does not open prints no receipt and says
// nothing about it, as with no printer at all; a receipt that fails once printing is logged.
TEST(OrderPlacementTest, AReprintOnAPrinterThatDoesNotOpenIsQuiet) {
  TempWorkDir dir;
  std::string root = dir.Path() + "/devroot";
  std::filesystem::create_directories(root + "/dev/usb");
  // A FIFO nobody reads: listed and writable, but opening it for writing fails (ENXIO).
  ASSERT_EQ(::mkfifo((root + "/dev/usb/lp0").c_str(), 0666), 0);
  testing::ScopedEnv device_root("PEXA_DEVICE_ROOT", root.c_str());
  ProductForReceipt product;
  product.ID = "p1";
  product.Name = "Mug";
  Order order;
  order.ID = 5;
  ::testing::internal::CaptureStdout();
  ReprintOrder(order, product, 0, nullptr);
  // (Another test's receipt thread may still log its own line meanwhile.)
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Failed to print receipt"), std::string::npos);
}

}  // namespace
}  // namespace pexa
