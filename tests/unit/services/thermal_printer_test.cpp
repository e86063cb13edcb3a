#include "services/thermal_printer.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "escpos_parser.h"
#include "fifo_printer.h"
#include "file_limit.h"
#include "platform/files.h"
#include "pty_printer.h"
#include "services/printer_linux.h"
#include "services/receipt.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::Bytes;
using testing::FileSizeLimit;
using testing::ReadTextFile;
using testing::TempWorkDir;

// Everything a job wrote to a capture file.
template <typename Job>
std::string Capture(Job job) {
  auto printer = NewThermalPrinter("capture.bin");
  EXPECT_TRUE(printer.has_value());
  if (!printer) return {};
  job(*printer);
  EXPECT_TRUE(printer->Close().has_value());
  return ReadTextFile("capture.bin");
}

TEST(ThermalPrinterTest, CaptureFileIsCreatedWith0644AndTruncated) {
  TempWorkDir dir;
  testing::WriteTextFile("capture.bin", std::string(100, 'x'), 0600);
  auto printer = NewThermalPrinter("capture.bin");
  ASSERT_TRUE(printer.has_value()) << printer.error().message;
  EXPECT_EQ(ReadTextFile("capture.bin"), "");
  ASSERT_TRUE(printer->Initialize().has_value());
  ASSERT_TRUE(printer->Close().has_value());
  EXPECT_EQ(ReadTextFile("capture.bin"), Bytes({0x1b, 0x40, 0x1b, 0x37, 0x64, 0x02, 0x00}));
  EXPECT_TRUE(printer->Close().has_value()) << "closing twice is a success";

  ASSERT_TRUE(NewThermalPrinter("fresh.bin").has_value());
  EXPECT_EQ(testing::FileMode("fresh.bin"), 0644u);
}

TEST(ThermalPrinterTest, OpenFailures) {
  TempWorkDir dir;
  // "/dev" without the trailing slash takes the ordinary-file branch and meets a directory.
  auto dev = NewThermalPrinter("/dev");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().message, "failed to open printer device: open /dev: is a directory");

  auto missing = NewThermalPrinter("no/such/dir/lp0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "failed to open printer device: open no/such/dir/lp0: no such file or directory");
}

// A device path under "/dev/": a FIFO on a private /dev (a tmpfs in a mount namespace of a child
// process, so the machine's /dev is never touched) stands in for the printer.
TEST(ThermalPrinterTest, APrinterDeviceNobodyReadsFailsAtOnceAndABigJobArrivesWhole) {
  enum { kOk = 0, kNoNamespace = 10, kNoReaderOpened = 13, kOpenFailed = 14, kWriteFailed = 15 };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = [] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/dev/usb", 0755) != 0 ||
          ::mkfifo("/dev/usb/lp0", 0666) != 0) {
        return int(kNoNamespace);
      }
      // Without a reader a blocking open would hang; the non-blocking one fails at once.
      auto none = NewThermalPrinter("/dev/usb/lp0");
      if (none ||
          none.error().message != "failed to open printer device: open /dev/usb/lp0: no such device or address") {
        return int(kNoReaderOpened);
      }
      int rd = ::open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK);
      auto printer = NewThermalPrinter("/dev/usb/lp0");
      if (rd < 0 || !printer) return int(kOpenFailed);
      ::fcntl(rd, F_SETFL, 0);
      // Far more than the pipe holds: a write left non-blocking would fail with EAGAIN.
      std::string big(1 << 20, 'x');
      size_t total = 0;
      std::thread reader([&] {
        char buf[4096];
        while (total < big.size()) {
          ::usleep(100);
          ssize_t n = ::read(rd, buf, sizeof buf);
          if (n <= 0) break;
          total += static_cast<size_t>(n);
        }
      });
      auto st = printer->PrintText(big);
      (void)printer->Close();  // the reader sees the end even when the write gave up early
      reader.join();
      return st && total == big.size() ? int(kOk) : int(kWriteFailed);
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

TEST(ThermalPrinterTest, CommandsWriteExactlyTheirBytes) {
  TempWorkDir dir;
  std::string out = Capture([](ThermalPrinter& p) {
    p.AlignLeft();
    p.AlignCenter();
    p.BoldOn();
    p.BoldOff();
    p.LargeText();
    p.NormalText();
    p.PrintText("Grüße\n");
    p.LineFeed(3);
    p.LineFeed(0);
    p.LineFeed(-2);
    p.Cut();
  });
  EXPECT_EQ(out, Bytes({0x1b, 0x61, 0x00, 0x1b, 0x61, 0x01, 0x1b, 0x45, 0x01, 0x1b, 0x45, 0x00, 0x1b, 0x21, 0x38, 0x1b,
                        0x21, 0x00}) +
                     "Grüße\n" + "\n\n\n" + Bytes({0x1d, 0x56, 0x01}));
}

TEST(ThermalPrinterTest, BitmapRasterRows) {
  struct Case {
    const char* name;
    Image image;
    std::string expected;
  };
  Image nine = Image::Filled(9, 1, 255, 255, 255);
  nine.SetNRGBA8(0, 0, 0, 0, 0, 255);
  nine.SetNRGBA8(8, 0, 0, 0, 0, 255);
  Image transparent = Image::New(3, 2, PixelLayout::kNRGBA8);
  Image grey = Image::Filled(2, 1, 127, 127, 127);
  grey.SetNRGBA8(1, 0, 128, 128, 128, 255);
  // Premultiplied black at half alpha: 32767 over white paper is just light, 32768 just dark.
  Image half_alpha = Image::New(2, 1, PixelLayout::kNRGBA16);
  half_alpha.Set(0, 0, {0, 0, 0, 32767});
  half_alpha.Set(1, 0, {0, 0, 0, 32768});
  Image coloured = Image::Filled(3, 1, 255, 0, 0);  // red: L = 299 * 65535 / 1000, dark
  coloured.SetNRGBA8(1, 0, 0, 255, 0, 255);         // green: L = 587 * 65535 / 1000, light
  coloured.SetNRGBA8(2, 0, 0, 0, 0, 0);             // transparent

  std::vector<Case> cases = {
      {"1x1 black", Image::Filled(1, 1, 0, 0, 0), Bytes({0x1d, 0x76, 0x30, 0x00, 1, 0, 1, 0, 0x80})},
      {"9 wide", nine, Bytes({0x1d, 0x76, 0x30, 0x00, 2, 0, 1, 0, 0x80, 0x80})},
      {"transparent", transparent, Bytes({0x1d, 0x76, 0x30, 0x00, 1, 0, 2, 0, 0, 0})},
      {"zero high", Image::New(16, 0), Bytes({0x1d, 0x76, 0x30, 0x00, 2, 0, 0, 0})},
      {"grey threshold", grey, Bytes({0x1d, 0x76, 0x30, 0x00, 1, 0, 1, 0, 0x80})},
      {"half alpha", half_alpha, Bytes({0x1d, 0x76, 0x30, 0x00, 1, 0, 1, 0, 0x40})},
      {"colours", coloured, Bytes({0x1d, 0x76, 0x30, 0x00, 1, 0, 1, 0, 0x80})},
  };
  TempWorkDir dir;
  for (const auto& c : cases) {
    std::string out = Capture([&](ThermalPrinter& p) { ASSERT_TRUE(p.PrintBitmap(c.image).has_value()); });
    EXPECT_EQ(out, c.expected) << c.name;
  }

  std::string too_tall = Capture([](ThermalPrinter& p) {
    auto st = p.PrintBitmap(Image::New(8, 65536));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "image of 8 x 65536 pixels is too large for a raster command");
  });
  EXPECT_EQ(too_tall, "") << "nothing of an image the header cannot describe is sent";

  std::string wide = Capture([](ThermalPrinter& p) { p.PrintBitmap(Image::Filled(404, 100, 0, 0, 0)); });
  ASSERT_EQ(wide.size(), 8u + 100 * 51);
  EXPECT_EQ(wide.substr(0, 8), Bytes({0x1d, 0x76, 0x30, 0x00, 0x33, 0x00, 0x64, 0x00}));
  // 404 dark columns: 50 full bytes, then the top nibble of the last; the padding stays white.
  EXPECT_EQ(static_cast<unsigned char>(wide[8 + 49]), 0xff);
  EXPECT_EQ(static_cast<unsigned char>(wide[8 + 50]), 0xf0);
}

TEST(ThermalPrinterTest, WriteFailureStopsTheCommand) {
  TempWorkDir dir;
  auto printer = NewThermalPrinter("capture.bin");
  ASSERT_TRUE(printer.has_value());
  {
    FileSizeLimit limit(2);
    auto st = printer->LineFeed(4);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "write capture.bin: file too large");
  }
  EXPECT_EQ(ReadTextFile("capture.bin"), "\n\n");
  ASSERT_TRUE(printer->Close());

  auto again = NewThermalPrinter("capture.bin");
  ASSERT_TRUE(again.has_value());
  {
    // Header and two rows of 2 bytes fit; the third row does not, and the rest is not tried.
    FileSizeLimit limit(8 + 2 * 2);
    ASSERT_FALSE(again->PrintBitmap(Image::Filled(16, 5, 0, 0, 0)).has_value());
    ASSERT_FALSE(again->Initialize().has_value());
  }
  EXPECT_EQ(ReadTextFile("capture.bin").size(), 12u);
}

TEST(ThermalPrinterTest, APrinterThatTakesNothingFailsTheJobInTime) {
  TempWorkDir dir;
  testing::FifoPrinter fifo(dir.Path() + "/printer", testing::FifoPrinter::Mode::kStalled);
  auto printer = NewThermalPrinter(fifo.Path(), std::chrono::milliseconds(300));
  ASSERT_TRUE(printer) << printer.error().message;
  auto start = std::chrono::steady_clock::now();
  auto st = printer->PrintText(std::string(1 << 20, 'x'));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write " + fifo.Path() + ": printer accepted no data for 0.3 seconds");
  EXPECT_LT(took, std::chrono::seconds(5));
  // The rest of the job fails at once instead of waiting out the stall command by command.
  for (int i = 0; i < 3; ++i) {
    auto next = printer->LineFeed(1);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message,
              "write " + fifo.Path() + ": job already failed: printer accepted no data for 0.3 seconds");
  }
  // The device is free again for the next job.
  EXPECT_TRUE(printer->Close());
  EXPECT_TRUE(NewThermalPrinter(fifo.Path(), std::chrono::milliseconds(300)));
}

// Receipts as an order prints them, each finding its printer when it starts, against a serial
// printer that takes bytes at its own pace (scaled down from 9600 baud so the table runs in
// seconds: the stall limit shrinks with it).
TEST(ThermalPrinterTest, PrintersAreJudgedByTheirProgress) {
  using std::chrono::milliseconds;
  constexpr milliseconds kStall{2000};
  constexpr const char* kOk = "";
  struct Case {
    const char* name;
    int rate;                          // bytes a second the printer takes; 0: none at all
    std::vector<int> starts;           // each receipt's start, in ms from the first
    int queue = kPrinterQueueBound;    // jobs that may wait
    int replug_at = -1;                // ms: pulled, and plugged in as ttyUSB1 taking bytes at full speed
    std::vector<std::string> results;  // per receipt: kOk, or the end of its error
  };
  const std::string busy = "busy, 1 receipt(s) already waiting";
  const std::string stalled = "printer accepted no data for 2 seconds";
  const std::vector<Case> cases = {
      // Each takes seconds; the third waits while the second moves.
      {"slow printer, receipts back to back", 16000, {0, 100, 200}, kPrinterQueueBound, -1, {kOk, kOk, kOk}},
      {"stalled printer", 0, {0, 100}, kPrinterQueueBound, -1, {stalled, stalled}},
      {"queue bound", 16000, {0, 100, 200}, 1, -1, {kOk, kOk, busy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkDir dir;
    std::string root = dir.Path() + "/devroot";
    testing::PtyPrinter printer(root + "/dev/ttyUSB0");
    printer.SetRate(c.rate);
    ProductForReceipt product;
    product.Name = "Mugs";
    product.Ean = "5901234123457";  // about 28 KB a receipt: more than the line's buffer takes
    // What each receipt is, byte for byte, from a capture file.
    std::vector<std::string> want;
    for (size_t i = 0; i < c.starts.size(); ++i) {
      auto capture = NewThermalPrinter("capture.bin");
      ASSERT_TRUE(capture);
      Order order;
      order.ID = static_cast<std::int64_t>(i) + 1;
      ASSERT_TRUE(PrintReceipt(*capture, order, product, 1, "qr", "", ""));
      ASSERT_TRUE(capture->Close());
      want.push_back(ReadTextFile("capture.bin"));
    }

    const auto t0 = std::chrono::steady_clock::now();
    struct Outcome {
      Status status;
      std::chrono::steady_clock::duration took{};
    };
    std::vector<std::future<Outcome>> jobs;
    for (size_t i = 0; i < c.starts.size(); ++i) {
      jobs.push_back(std::async(std::launch::async, [&, i] {
        std::this_thread::sleep_until(t0 + milliseconds(c.starts[i]));
        auto start = std::chrono::steady_clock::now();
        auto found = GetThermalPrinter(root);
        if (!found) return Outcome{std::unexpected(found.error())};
        Order order;
        order.ID = static_cast<std::int64_t>(i) + 1;
        auto job = NewThermalPrinter(found->Name, PrinterLimits{.stall = kStall, .queue = c.queue});
        Status st = job ? PrintReceipt(*job, order, product, 1, "qr", "", "") : Status(std::unexpected(job.error()));
        if (job) (void)job->Close();
        return Outcome{st, std::chrono::steady_clock::now() - start};
      }));
    }
    std::string unplugged;
    if (c.replug_at >= 0) {
      std::this_thread::sleep_until(t0 + milliseconds(c.replug_at));
      unplugged = printer.Replug(root + "/dev/ttyUSB1");
      printer.SetRate(-1);
    }
    std::string arrived;
    for (size_t i = 0; i < jobs.size(); ++i) {
      ASSERT_EQ(jobs[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
      auto outcome = jobs[i].get();
      if (c.results[i] == std::string(kOk)) {
        EXPECT_TRUE(outcome.status) << "receipt " << i + 1 << ": " << outcome.status.error().message;
        arrived += want[i];
      } else {
        ASSERT_FALSE(outcome.status) << "receipt " << i + 1;
        EXPECT_TRUE(outcome.status.error().message.ends_with(c.results[i])) << outcome.status.error().message;
        // A printer that stops taking bytes fails each job within its stall limit, never later.
        if (c.rate == 0) EXPECT_LT(outcome.took, kStall * 4) << "receipt " << i + 1;
      }
    }
    // The receipts that printed arrived whole, in the order they were placed, and nothing else did.
    std::string stream = printer.Captured();
    EXPECT_EQ(stream.size(), arrived.size());
    EXPECT_TRUE(stream == arrived) << "the receipts arrived cut or out of order";
    // The unplugged printer got the start of the first receipt and nothing of the one behind it.
    if (c.replug_at >= 0) {
      EXPECT_GT(unplugged.size(), 0u);
      EXPECT_LT(unplugged.size(), want[0].size());
      EXPECT_TRUE(want[0].starts_with(unplugged));
    }
  }
}

// Paper out in the middle of the logo: the receipt fails, and the printer still waits for the rest
// of that picture. Once the paper is back, the next receipt first completes the picture with blank
// dots, so none of its own commands are taken for picture.
TEST(ThermalPrinterTest, AReceiptCutInsideAPictureDoesNotGarbleTheNext) {
  TempWorkDir dir;
  std::string device = dir.Path() + "/devroot/dev/ttyUSB0";
  testing::PtyPrinter printer(device);
  printer.SetRate(0);
  ProductForReceipt product;
  product.Name = "Mugs";
  product.Ean = "5901234123457";  // about 28 KB in all: more than the line's buffer takes
  auto receipt = [&](std::int64_t id, const std::string& path) {
    auto job = NewThermalPrinter(path, PrinterLimits{.stall = std::chrono::milliseconds(300)});
    if (!job) return Status(std::unexpected(job.error()));
    Order order;
    order.ID = id;
    auto st = PrintReceipt(*job, order, product, 1, "qr", "", "");
    (void)job->Close();
    return st;
  };
  ASSERT_FALSE(receipt(1, device));
  printer.SetRate(-1);
  ASSERT_TRUE(receipt(2, device));
  ASSERT_TRUE(receipt(2, "capture.bin"));
  std::string second = ReadTextFile("capture.bin");

  std::string stream = printer.Captured();
  ASSERT_TRUE(stream.ends_with(second));
  auto items = escpos_reader::Parse(stream);
  int resets = 0;
  for (const auto& item : items) {
    EXPECT_NE(item.kind, escpos_reader::Kind::kUnknown);
    resets += item.kind == escpos_reader::Kind::kReset ? 1 : 0;
  }
  EXPECT_EQ(resets, 2) << "the second receipt's reset is read as a command";
}

TEST(ThermalPrinterTest, JobsOnOneDeviceTakeTurns) {
  TempWorkDir dir;
  testing::FifoPrinter fifo(dir.Path() + "/printer", testing::FifoPrinter::Mode::kReading);
  // Two jobs at once, each many commands long.
  auto job = [&](char mark) {
    auto printer = NewThermalPrinter(fifo.Path());
    ASSERT_TRUE(printer) << printer.error().message;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(printer->PrintText(std::string(10, mark)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(printer->Close());
  };
  std::thread a(job, 'a'), b(job, 'b');
  a.join();
  b.join();
  std::string stream = fifo.Captured();
  std::string as(500, 'a'), bs(500, 'b');
  EXPECT_TRUE(stream == as + bs || stream == bs + as) << stream;
}

}  // namespace
}  // namespace pexa
