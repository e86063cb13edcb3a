#include "services/printer_status.h"

#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <termios.h>

#include <gtest/gtest.h>

#include "fifo_printer.h"
#include "no_threads.h"
#include "pty_printer.h"
#include "services/order_placement.h"
#include "services/receipt.h"
#include "services/thermal_printer.h"
#include "test_support.h"

namespace pexa {
namespace {

using namespace std::chrono_literals;
using testing::PtyPrinter;
using testing::ReadTextFile;
using testing::TempWorkDir;
using testing::WriteTextFile;

constexpr std::string_view kRequests{"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12};

// Answers for n = 1..4 (fixed bits 0x12 plus the condition's bits).
struct Case {
  const char* name;
  std::array<std::uint8_t, 4> bytes;
  const char* status;
  ReceiptPrinterCondition condition;
};

const Case kCases[] = {
    {"ready", {0x12, 0x12, 0x12, 0x12}, "ready", {}},
    {"near end", {0x12, 0x12, 0x12, 0x1e}, "paper_near_end", {.PaperNearEnd = true}},
    {"paper out, stopped",
     {0x1a, 0x32, 0x12, 0x7e},
     "paper_out",
     {.Offline = true, .PaperOut = true, .PaperNearEnd = true}},
    {"cover open", {0x1a, 0x16, 0x12, 0x12}, "cover_open", {.Offline = true, .CoverOpen = true}},
    {"cutter error", {0x1a, 0x52, 0x1a, 0x12}, "error", {.Offline = true, .Error = true}},
    {"off-line only", {0x1a, 0x12, 0x12, 0x12}, "offline", {.Offline = true}},
    {"paper out wins over cover open",
     {0x1a, 0x36, 0x12, 0x72},
     "paper_out",
     {.Offline = true, .CoverOpen = true, .PaperOut = true}},
};

TEST(PrinterStatusTest, DecodesTheFourAnswers) {
  for (const auto& c : kCases) {
    auto condition = DecodePrinterStatus({c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]});
    EXPECT_EQ(condition, c.condition) << c.name;
    EXPECT_EQ(ConditionName(condition), c.status) << c.name;
  }
}

// A device root with a serial receipt printer that answers status requests.
class PrinterStatusLineTest : public ::testing::Test {
 protected:
  testing::TempDir root_;
  std::string device_ = root_.Path() + "/dev/ttyUSB0";
};

TEST_F(PrinterStatusLineTest, AnswersAreDecodedAndKeptPerDevice) {
  PtyPrinter printer(device_);
  PrinterStatusService service;
  EXPECT_FALSE(service.Last(device_).has_value());
  for (const auto& c : kCases) {
    printer.SetStatus(c.bytes);
    auto report = service.Check(device_);
    EXPECT_EQ(report.Status, c.status) << c.name;
    ASSERT_TRUE(report.Condition.has_value()) << c.name;
    EXPECT_EQ(*report.Condition, c.condition) << c.name;
    EXPECT_FALSE(report.AnsweredAt.IsZero());
    auto last = service.Last(device_);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Status, c.status);
  }
  // Four requests per check, and nothing else on the line.
  std::string expected;
  for (size_t i = 0; i < std::size(kCases); ++i) expected += kRequests;
  EXPECT_EQ(printer.Captured(), expected);
}

TEST_F(PrinterStatusLineTest, SilentOrLatePrinterIsUnknownAndALateAnswerIsNeverTakenForTheNext) {
  PtyPrinter printer(device_);
  PrinterStatusService service(100ms);
  printer.SetStatus({0x12, 0x12, 0x12, 0x1e});
  ASSERT_EQ(service.Check(device_).Status, "paper_near_end");

  printer.SetAnswer(PtyPrinter::Answer::kSilent);
  auto silent = service.Check(device_);
  EXPECT_EQ(silent.Status, "unknown");
  EXPECT_EQ(silent.Detail, "no answer");
  // The last answer is kept beside the unknown status.
  ASSERT_TRUE(silent.Condition.has_value());
  EXPECT_TRUE(silent.Condition->PaperNearEnd);

  // Paper out, answered after the request gave up; then the printer is refilled and answers in time.
  printer.SetStatus({0x1a, 0x32, 0x12, 0x72});
  printer.SetAnswer(PtyPrinter::Answer::kLate, 300ms);
  EXPECT_EQ(service.Check(device_).Status, "unknown");
  std::this_thread::sleep_for(500ms);  // the late byte is now waiting on the line
  printer.SetStatus(testing::kPrinterReady);
  printer.SetAnswer(PtyPrinter::Answer::kPrompt);
  EXPECT_EQ(service.Check(device_).Status, "ready");
}

TEST_F(PrinterStatusLineTest, FilesAndPipesNeverGetTheRequest) {
  std::filesystem::create_directories(root_.Path() + "/dev/usb");
  std::string capture = root_.Path() + "/dev/usb/lp0";
  WriteTextFile(capture, "receipt bytes");
  PrinterStatusService service;
  auto report = service.Check(capture);
  EXPECT_EQ(report.Status, "unknown");
  EXPECT_EQ(report.Detail, "not a device that answers status requests");
  EXPECT_EQ(ReadTextFile(capture), "receipt bytes");

  testing::FifoPrinter fifo(root_.Path() + "/dev/usb/lp1", testing::FifoPrinter::Mode::kReading);
  EXPECT_EQ(service.Check(fifo.Path()).Status, "unknown");
  EXPECT_EQ(fifo.Captured(), "");
}

TEST_F(PrinterStatusLineTest, RequestWaitsForNoReceiptAndNeverLandsInsideOne) {
  PtyPrinter printer(device_);
  PrinterStatusService service;
  {
    auto job = NewThermalPrinter(device_);
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(job->Initialize().has_value());
    auto busy = service.Check(device_);
    EXPECT_EQ(busy.Status, "busy");
    EXPECT_FALSE(busy.Condition.has_value());
    ASSERT_TRUE(job->Cut().has_value());
  }
  EXPECT_EQ(printer.Requests(), 0);
  EXPECT_EQ(service.Check(device_).Status, "ready");
  // The job's bytes whole, then the request.
  EXPECT_EQ(printer.Captured(), std::string(escpos::kReset) + std::string(escpos::kHeatControl) +
                                    std::string(escpos::kCut) + std::string(kRequests));
}

TEST_F(PrinterStatusLineTest, LineSettingsAreRestoredAfterTheExchange) {
  PtyPrinter printer(device_, /*raw=*/false);
  termios before{};
  ASSERT_EQ(::tcgetattr(printer.SlaveFd(), &before), 0);
  PrinterStatusService service;
  EXPECT_EQ(service.Check(device_).Status, "ready");
  termios after{};
  ASSERT_EQ(::tcgetattr(printer.SlaveFd(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  // Echo was off during the exchange: the answers never went back to the printer.
  EXPECT_EQ(printer.Captured(), kRequests);
}

TEST_F(PrinterStatusLineTest, WarningAfterAReceiptNamesTheOrder) {
  PtyPrinter printer(device_);
  PrinterStatusService service;
  struct Row {
    std::array<std::uint8_t, 4> bytes;
    std::string log;
  };
  const Row rows[] = {
      {{0x1a, 0x32, 0x12, 0x72}, "Warning: Order 42 printed while receipt printer " + device_ + " reports paper out\n"},
      {{0x1a, 0x16, 0x12, 0x12},
       "Warning: Order 42 printed while receipt printer " + device_ + " reports cover open\n"},
      {{0x12, 0x12, 0x12, 0x1e}, ""},
      {testing::kPrinterReady, ""},
  };
  for (const auto& row : rows) {
    printer.SetStatus(row.bytes);
    ::testing::internal::CaptureStdout();
    (void)service.CheckAfterReceipt(device_, 42);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.log);
  }
  printer.SetAnswer(PtyPrinter::Answer::kSilent);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(service.CheckAfterReceipt(device_, 42).Status, "unknown");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // A printer that just failed to answer is not held for another time-out after the next receipt
  // or in the idle round; a look on request asks again.
  int asked = printer.Requests();
  EXPECT_EQ(service.CheckAfterReceipt(device_, 43).Status, "unknown");
  EXPECT_EQ(service.CheckIdle(device_).Status, "unknown");
  EXPECT_EQ(printer.Requests(), asked);
  printer.SetAnswer(PtyPrinter::Answer::kPrompt);
  EXPECT_EQ(service.Check(device_).Status, "ready");
  EXPECT_EQ(service.CheckIdle(device_).Status, "ready");
  EXPECT_EQ(printer.Requests(), asked + 8);
}

// An order on a kiosk whose receipt printer answers: the receipt's bytes are exactly those a
// capture file gets, and the status request follows them on the line, after the reply.
TEST(PrinterStatusOrderTest, ReceiptStreamUnchangedAndPaperOutWarningNamesTheOrder) {
  TempWorkDir dir;
  std::string root = dir.Path() + "/devroot";
  testing::ScopedEnv device_root("PEXA_DEVICE_ROOT", root.c_str());
  WriteTextFile("resources/config.json", R"({"kioskType": "order", "kioskNumber": 3})", 0600);
  WriteTextFile("resources/manifest.json", R"({"version": "v1", "barcodeType": "qr",
    "categories": [{"id": "11111111-1111-1111-1111-111111111111", "name": "Mugs", "price": 12.5}],
    "products": [{"id": "22222222-2222-2222-2222-222222222222",
      "categoryId": "11111111-1111-1111-1111-111111111111", "sku": "MUG-01", "ean": "5901234123457",
      "configureRegion": {"x": 0, "y": 0, "width": 0, "height": 0}}]})");
  PtyPrinter printer(root + "/dev/ttyUSB0");
  printer.SetStatus({0x1a, 0x32, 0x12, 0x72});
  auto status = std::make_shared<PrinterStatusService>();
  OrderService store("resources/orders.db");
  OrderRequest request;
  request.ProductID = "22222222-2222-2222-2222-222222222222";
  request.CustomerName = "Anna";

  ::testing::internal::CaptureStdout();
  auto order = PlaceOrder(store, request, KioskPrinters(status), nullptr);
  ASSERT_TRUE(order.has_value()) << order.error().message;
  ASSERT_TRUE(printer.WaitForRequests(4));
  std::string stream = printer.Captured();
  testing::Eventually([&] { return status->Last(root + "/dev/ttyUSB0").has_value(); }, 1s, 10ms);
  std::this_thread::sleep_for(50ms);  // the warning follows the stored answer
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Warning: Order 1 printed while receipt printer " + root + "/dev/ttyUSB0 reports paper out"),
            std::string::npos)
      << log;

  ASSERT_TRUE(PrintOrderReceiptToPrinter(*order, order->ProductID, "capture.bin", 3).has_value());
  std::string receipt = ReadTextFile("capture.bin");
  ASSERT_GT(receipt.size(), 1000u);
  EXPECT_EQ(stream, receipt + std::string(kRequests));
}

// With no thread to be had the check after a receipt is skipped and said so; the order it follows
// stands, and the process does not abort.
TEST(PrinterStatusOrderTest, NoThreadForTheCheckAfterAReceiptIsLoggedNotFatal) {
  auto service = std::make_shared<PrinterStatusService>();
  int rc = testing::RunWithoutNewThreads([&] {
    ::testing::internal::CaptureStdout();
    service->StartCheckAfterReceipt(12);
    std::string log = ::testing::internal::GetCapturedStdout();
    return log.starts_with("Print status: could not start the printer check after order 12: ") ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace pexa
