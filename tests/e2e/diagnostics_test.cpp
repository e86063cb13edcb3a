#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "fake_tools.h"
#include "kiosk_process.h"
#include "platform/json.h"
#include "pty_printer.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real program, enrolled as order kiosk 1 with the demo catalogue, its receipt printer a
// serial line that reports paper out; no photo queue.
TEST(DiagnosticsE2E, PaperOutIsReportedAndAnOrderPrintedMeanwhileIsNamed) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();
  FakeTools tools;
  tools.Add("lpstat", "echo 'lpstat: Invalid destination name in list \"CitizenCX02\".' >&2; exit 1");

  TempDir dir("pexa-diagnostics");
  auto env = sim.EnrolledOrderKiosk(dir.Path());
  env["PATH"] = tools.Path();
  PtyPrinter printer(dir.Path() + "/devroot/dev/ttyUSB0");
  printer.SetStatus({0x1a, 0x32, 0x12, 0x72});

  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = dir.Path() + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(120s)) << kiosk.Process().Stdout();
  // The idle check at start has asked already.
  ASSERT_TRUE(printer.WaitForRequests(4, 30000ms)) << kiosk.Process().Stdout();

  auto report = ParseJson(kiosk.Call("GET", "/api/diagnostics").body);
  ASSERT_TRUE(report);
  const Json& receipt = (*report)["receiptPrinters"];
  ASSERT_EQ(receipt.size(), 1u) << report->dump(2);
  EXPECT_EQ(receipt[0]["device"], dir.Path() + "/devroot/dev/ttyUSB0");
  EXPECT_EQ(receipt[0]["status"], "paper_out");
  EXPECT_EQ((*report)["photoPrinter"]["status"], "none");
  EXPECT_EQ((*report)["warnings"][0], "Receipt printer " + dir.Path() + "/devroot/dev/ttyUSB0: paper out");
  EXPECT_TRUE((*report)["uploads"]["lastSyncAt"].is_string()) << report->dump(2);

  // The order still succeeds; the check after its receipt names it.
  auto placed = kiosk.Call("POST", "/api/process-order",
                           DumpCompact(OrderedJson{{"product_id", product_id}, {"customer_name", "Anna"}}),
                           {{"Content-Type", "application/json"}});
  ASSERT_EQ(placed.status, 201) << placed.body;
  std::string warning =
      "Warning: Order 1 printed while receipt printer " + dir.Path() + "/devroot/dev/ttyUSB0 reports paper out\n";
  EXPECT_TRUE(Eventually([&] { return kiosk.Process().Stdout().find(warning) != std::string::npos; }))
      << kiosk.Process().Stdout();

  // Paper loaded: the next look says so.
  printer.SetStatus(kPrinterReady);
  auto again = ParseJson(kiosk.Call("GET", "/api/diagnostics").body);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["receiptPrinters"][0]["status"], "ready");
  for (const auto& w : (*again)["warnings"]) EXPECT_FALSE(w.get<std::string>().starts_with("Receipt printer")) << w;
}

}  // namespace
}  // namespace pexa::testing
