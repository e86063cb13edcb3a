#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "barcode_reader.h"
#include "cups_queue.h"
#include "escpos_parser.h"
#include "fifo_printer.h"
#include "kiosk_process.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/time.h"
#include "pty_printer.h"
#include "test_support.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
namespace er = escpos_reader;
using namespace std::chrono_literals;

// Enrolled as order kiosk 1 (the number the simulator gives the kiosk's key) in dir/work, with the
// simulator's demo catalogue synced at start and its devices under dir/devroot.
OrderedJson OrderFor(const std::string& product_id, const std::string& customer) {
  return OrderedJson{{"product_id", product_id}, {"customized_text", {"Hello"}}, {"customer_name", customer}};
}

// Places `n` orders at once over loopback; the replies in any order.
std::vector<HttpReply> PlaceOrdersAtOnce(int port, const std::string& product_id, int n) {
  std::vector<HttpReply> replies(static_cast<size_t>(n));
  std::vector<std::thread> customers;
  for (int i = 0; i < n; ++i) {
    customers.emplace_back([&, i] {
      replies[static_cast<size_t>(i)] = HttpCall("127.0.0.1", port, "POST", "/api/process-order",
                                                 DumpCompact(OrderFor(product_id, "Customer " + std::to_string(i))),
                                                 {{"Content-Type", "application/json"}});
    });
  }
  for (auto& c : customers) c.join();
  return replies;
}

// One order through the real program: an enrolled order kiosk with the simulator's demo catalogue,
// a capture file for its receipt printer and the real CUPS queue for its photo printer.
TEST(OrderFlowE2E, AnOrderIsStoredPrintedSpooledAndUploaded) {
  CupsQueueLock queue_lock;
  auto cups = RunProcess({SourcePath("scripts/setup-cups-queue")}, {});
  ASSERT_TRUE(cups) << cups.error().message;
  std::string photo_device = cups->output.substr(0, cups->output.find('\n'));

  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  OrderedJson product = sim.Manifest()["products"][0];
  std::string product_id = product["id"].get<std::string>();
  std::string ean = product["ean"].get<std::string>();

  TempDir workdir("pexa-order-flow");
  const std::string& dir = workdir.Path();
  std::string capture = dir + "/devroot/dev/usb/lp0";
  WriteTextFile(capture, "");
  auto env = sim.EnrolledOrderKiosk(dir);
  {
    KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = dir + "/work"});
    ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();
    ASSERT_TRUE(fs::exists(dir + "/work/resources/manifest.json")) << kiosk.Process().Stdout();

    OrderedJson request{{"product_id", product_id}, {"customized_text", {"Happy Birthday"}}, {"customer_name", "Anna"}};
    auto placed =
        kiosk.Call("POST", "/api/process-order", DumpCompact(request), {{"Content-Type", "application/json"}});
    ASSERT_EQ(placed.status, 201) << placed.body << "\n" << kiosk.Process().Stdout();
    auto reply = ParseJson(placed.body);
    ASSERT_TRUE(reply);
    std::int64_t id = (*reply)["order_id"].get<std::int64_t>();
    EXPECT_EQ(id, 1);
    std::string out = kiosk.Process().Stdout();
    EXPECT_EQ(out.find("Info: Skipping"), std::string::npos) << out;

    // The stored row, with its product from the catalogue.
    auto stored = ParseJson(kiosk.Call("GET", "/api/orders/" + std::to_string(id)).body);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["order"]["product_id"], product_id);
    EXPECT_EQ((*stored)["order"]["customized_text"], Json{"Happy Birthday"});
    EXPECT_EQ((*stored)["order"]["customer_name"], "Anna");
    EXPECT_EQ((*stored)["order"]["created_at"], (*reply)["order"]["created_at"]);
    EXPECT_EQ((*stored)["product"]["ean"], ean);

    // The receipt, complete before the reply: the artwork code carries the order reference, the
    // till barcode the product's EAN.
    auto rasters = er::Rasters(er::Parse(ReadTextFile(capture)));
    ASSERT_GE(rasters.size(), 2u);
    auto reference = ReadBarcodeImage(er::RasterImage(rasters[0]));
    EXPECT_TRUE(reference.found);
    EXPECT_EQ(reference.text, "01-0001");
    auto till = ReadBarcodeImage(er::RasterImage(rasters[1]));
    EXPECT_EQ(till.format, "EAN-13");
    EXPECT_EQ(till.text, ean);

    // The photo went through the spooler and its filters to the queue's device file.
    auto job = testing::RegexSearch(out, R"(Photo print job submitted: request id is (CitizenCX02-\d+) )");
    ASSERT_TRUE(job) << out;
    EXPECT_TRUE(Eventually([&] {
      auto done = RunProcess({"lpstat", "-W", "completed", "-o", "CitizenCX02"}, {});
      return done && done->output.find((*job)[1] + " ") != std::string::npos;
    })) << (*job)[1];
    EXPECT_GT(fs::file_size(photo_device), 0u);
    EXPECT_TRUE(!fs::exists(dir + "/work/print-jobs") || fs::is_empty(dir + "/work/print-jobs"));

    // The immediate upload reached the admin service, and the kiosk counts the order as uploaded.
    Json held;
    EXPECT_TRUE(Eventually([&] {
      held = sim.Orders()["orders"];
      return held.is_array() && !held.empty();
    }));
    ASSERT_EQ(held.size(), 1u) << held;
    EXPECT_EQ(held[0]["kioskOrderId"], id);
    EXPECT_EQ(held[0]["kioskNumber"], 1);
    EXPECT_EQ(held[0]["productId"], product_id);
    EXPECT_EQ(held[0]["customizedText"], Json{"Happy Birthday"});
    EXPECT_EQ(held[0]["customerName"], "Anna");
    EXPECT_TRUE(Eventually([&] {
      auto status = ParseJson(kiosk.Call("GET", "/api/orders/status").body);
      return status && (*status)["orders"].size() == 1 && (*status)["orders"][0]["uploaded"] == true;
    }));
    auto status = ParseJson(kiosk.Call("GET", "/api/orders/status").body);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["kioskNumber"], 1);
  }
}

TEST(OrderFlowE2E, ThreeHundredSimultaneousOrdersAreAllStoredAndUploaded) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();
  TempDir workdir("pexa-order-burst");
  auto env = sim.EnrolledOrderKiosk(workdir.Path());
  env["CUPS_SERVER"] = workdir.Path() + "/no-cups.sock";  // no photo printer: only the orders matter here
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = workdir.Path() + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();

  constexpr int kOrders = 300;
  auto replies = PlaceOrdersAtOnce(kiosk.Port(), product_id, kOrders);
  std::set<std::int64_t> ids;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 201) << reply.error << reply.body;
    auto body = ParseJson(reply.body);
    ASSERT_TRUE(body);
    ids.insert((*body)["order_id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kOrders));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kOrders);
  auto listed = ParseJson(kiosk.Call("GET", "/api/orders").body);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["count"], kOrders);

  // Every order reaches the admin service, and the kiosk's mark follows.
  EXPECT_TRUE(Eventually([&] {
    auto status = ParseJson(kiosk.Call("GET", "/api/orders/upload/status").body);
    return status && (*status)["lastUploadedId"] == kOrders;
  })) << kiosk.Call("GET", "/api/orders/upload/status").body;
  std::set<std::int64_t> held;
  Json orders = sim.Orders()["orders"];
  for (const auto& order : orders) held.insert(order["kioskOrderId"].get<std::int64_t>());
  EXPECT_EQ(held, ids);
}

TEST(OrderFlowE2E, ConcurrentReceiptsOnOnePrinterComeOutWholeOneAfterAnother) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();
  TempDir workdir("pexa-receipt-turns");
  auto env = sim.EnrolledOrderKiosk(workdir.Path());
  env["CUPS_SERVER"] = workdir.Path() + "/no-cups.sock";
  FifoPrinter printer(workdir.Path() + "/devroot/dev/usb/lp0", FifoPrinter::Mode::kReading);
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = workdir.Path() + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();

  constexpr int kOrders = 4;
  for (const auto& reply : PlaceOrdersAtOnce(kiosk.Port(), product_id, kOrders)) {
    ASSERT_EQ(reply.status, 201) << reply.error << reply.body;
  }
  // Each receipt starts with a reset; between resets lies exactly one receipt, its reference
  // code first and its till barcode second.
  auto items = er::Parse(printer.Captured());
  std::vector<std::vector<er::Item>> receipts;
  for (auto& item : items) {
    if (item.kind == er::Kind::kReset) receipts.emplace_back();
    ASSERT_FALSE(receipts.empty()) << "bytes before the first reset";
    receipts.back().push_back(std::move(item));
  }
  ASSERT_EQ(receipts.size(), static_cast<size_t>(kOrders));
  std::set<std::string> references;
  for (const auto& receipt : receipts) {
    size_t unknown = 0, cuts = 0;
    for (const auto& item : receipt) {
      unknown += item.kind == er::Kind::kUnknown;
      cuts += item.kind == er::Kind::kCut;
    }
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(cuts, 1u);
    EXPECT_EQ(receipt.back().kind, er::Kind::kCut);
    auto rasters = er::Rasters(receipt);
    ASSERT_GE(rasters.size(), 2u);
    references.insert(ReadBarcodeImage(er::RasterImage(rasters[0])).text);
  }
  EXPECT_EQ(references, (std::set<std::string>{"01-0001", "01-0002", "01-0003", "01-0004"}));
}

TEST(OrderFlowE2E, AStalledPrinterFailsThePrintNotTheOrder) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();
  TempDir workdir("pexa-receipt-stall");
  auto env = sim.EnrolledOrderKiosk(workdir.Path());
  env["CUPS_SERVER"] = workdir.Path() + "/no-cups.sock";
  FifoPrinter printer(workdir.Path() + "/devroot/dev/usb/lp0", FifoPrinter::Mode::kStalled);
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = workdir.Path() + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();

  auto start = std::chrono::steady_clock::now();
  auto reply = kiosk.Call("POST", "/api/process-order", DumpCompact(OrderFor(product_id, "Anna")),
                          {{"Content-Type", "application/json"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 201) << reply.error << reply.body;
  // The customer is answered after the receipt wait, not after the printer's 10 s stall limit...
  EXPECT_LT(took, 9s);
  EXPECT_NE(kiosk.Process().Stdout().find("Info: Receipt of order 1 still printing after 4 s; answering without it"),
            std::string::npos)
      << kiosk.Process().Stdout();
  // ...and the stalled job still ends by that limit, and says why.
  EXPECT_TRUE(Eventually(
      [&] { return kiosk.Process().Stdout().find("printer accepted no data for 10 seconds") != std::string::npos; },
      30s))
      << kiosk.Process().Stdout();
  auto stored = kiosk.Call("GET", "/api/orders/1");
  EXPECT_EQ(stored.status, 200);
}

// A serial receipt printer pulled out in the middle of a receipt and plugged in again as another
// device: the cut receipt is logged as such, and the next order prints on the new device without
// a restart.
TEST(OrderFlowE2E, APrinterPluggedBackUnderAnotherNameIsFound) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();
  TempDir workdir("pexa-receipt-replug");
  auto env = sim.EnrolledOrderKiosk(workdir.Path());
  env["CUPS_SERVER"] = workdir.Path() + "/no-cups.sock";
  std::string dev = workdir.Path() + "/devroot/dev/";
  PtyPrinter printer(dev + "ttyUSB0");
  printer.SetRate(1000);  // the line's buffer fills, and the receipt's tail takes seconds
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = workdir.Path() + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();

  auto first = kiosk.Call("POST", "/api/process-order", DumpCompact(OrderFor(product_id, "Anna")),
                          {{"Content-Type", "application/json"}});
  EXPECT_EQ(first.status, 201) << first.body;
  ASSERT_TRUE(Eventually([&] { return printer.Received() > 2000; }, 30s));
  printer.Replug(dev + "ttyUSB1");
  printer.SetRate(-1);
  std::string cut = "Info: Skipping receipt printing - write " + dev +
                    "ttyUSB0: job already failed: printer disconnected during the job (input/output error)";
  EXPECT_TRUE(Eventually([&] { return kiosk.Process().Stdout().find(cut) != std::string::npos; }, 30s))
      << kiosk.Process().Stdout();

  auto second = kiosk.Call("POST", "/api/process-order", DumpCompact(OrderFor(product_id, "Ben")),
                           {{"Content-Type", "application/json"}});
  EXPECT_EQ(second.status, 201) << second.body;
  EXPECT_TRUE(Eventually([&] { return printer.Captured().find("Order Ref: 01-0002") != std::string::npos; }, 30s))
      << kiosk.Process().Stdout();
  EXPECT_EQ(printer.Captured().find("Order Ref: 01-0001"), std::string::npos);
}

// A stop (an update restarting the program) while a receipt is printing: no new request is taken,
// the receipt comes out whole, and then the program ends as stopped.
TEST(OrderFlowE2E, AStopLetsTheReceiptBeingPrintedFinish) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();
  TempDir workdir("pexa-receipt-stop");
  auto env = sim.EnrolledOrderKiosk(workdir.Path());
  env["CUPS_SERVER"] = workdir.Path() + "/no-cups.sock";
  // 4 KB every 100 ms through a 4 KB pipe: a receipt takes a good part of a second.
  FifoPrinter printer(workdir.Path() + "/devroot/dev/usb/lp0", FifoPrinter::Mode::kSlow);
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = workdir.Path() + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();

  std::atomic<bool> answered{false};
  HttpReply reply;
  std::thread customer([&] {
    reply = kiosk.Call("POST", "/api/process-order", DumpCompact(OrderFor(product_id, "Anna")),
                       {{"Content-Type", "application/json"}});
    answered = true;
  });
  std::this_thread::sleep_for(300ms);
  bool printing = !answered;
  kiosk.Process().Kill(SIGTERM);
  int status = kiosk.Process().Wait(25s);
  customer.join();
  ASSERT_TRUE(printing) << "the receipt was done before the stop; the test proves nothing";
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(reply.status, 201) << reply.error << reply.body;
  EXPECT_NE(kiosk.Process().Stdout().find("Stopping: no new requests"), std::string::npos) << kiosk.Process().Stdout();
  EXPECT_EQ(HttpCall("127.0.0.1", kiosk.Port(), "GET", "/api/health").status, 0);

  auto items = er::Parse(printer.Captured());
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().kind, er::Kind::kReset);
  EXPECT_EQ(items.back().kind, er::Kind::kCut);
  size_t cuts = 0;
  for (const auto& item : items) cuts += item.kind == er::Kind::kCut;
  EXPECT_EQ(cuts, 1u);
  auto rasters = er::Rasters(items);
  ASSERT_GE(rasters.size(), 2u);
  EXPECT_EQ(ReadBarcodeImage(er::RasterImage(rasters[0])).text, "01-0001");
}

}  // namespace
}  // namespace pexa::testing
