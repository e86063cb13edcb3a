// Receipts per minute through a serial receipt printer that takes bytes at its own pace, against
// that printer's own rate (its bytes per second divided by the receipt's size): orders come faster
// than the printer prints, each receipt waits for its turn while the one ahead moves, and the
// printer should never stand idle between them (goal: within 5 % of its own rate).
//   - a 9600-baud line (960 bytes a second: half a minute per QR receipt);
//   - a USB-speed printer (1 MB a second), where making the receipt is what costs.
// The printer end is a pseudo-terminal drained at the rate; the line's kernel buffer holds about
// 20 KB, as a serial adapter's does. Figures are for comparing within one run; nothing is asserted.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/files.h"
#include "services/receipt.h"
#include "services/thermal_printer.h"

namespace pexa {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProduct = "22222222-2222-2222-2222-222222222222";

// The printer end of a pseudo-terminal, read at `rate` bytes a second.
class PacedPrinter {
 public:
  PacedPrinter(const std::string& link, double rate) : rate_(rate) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    char name[128] = {};
    ::ptsname_r(master_, name, sizeof name);
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(name, link);
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedPrinter() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }
  size_t Received() const { return received_; }

 private:
  void Run() {
    char buf[65536];
    double budget = 0;
    auto refilled = Clock::now();
    while (!stop_) {
      auto now = Clock::now();
      budget = std::min(budget + rate_ * std::chrono::duration<double>(now - refilled).count(),
                        std::max(rate_ / 200.0, 8.0));
      refilled = now;
      auto want = std::min(sizeof buf, static_cast<size_t>(budget));
      if (want == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      ssize_t n = ::read(master_, buf, want);
      if (n <= 0) continue;
      budget -= static_cast<double>(n);
      received_ += static_cast<size_t>(n);
    }
  }

  double rate_;
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

std::string TempDirectory() {
  std::string dir = (std::filesystem::temp_directory_path() / "receipt-rate-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

// An order kiosk in a temporary working directory with a QR receipt layout.
struct OrderKiosk {
  std::string dir = TempDirectory();
  std::string previous = std::filesystem::current_path().string();
  OrderKiosk() {
    std::filesystem::current_path(dir);
    std::filesystem::create_directories("resources");
    std::ofstream("resources/config.json") << R"({"kioskType": "order", "kioskNumber": 1})";
    std::ofstream("resources/manifest.json") << R"({"version": "v1", "barcodeType": "qr",
      "categories": [{"id": "11111111-1111-1111-1111-111111111111", "name": "Mugs", "price": 12.5}],
      "products": [{"id": "22222222-2222-2222-2222-222222222222",
        "categoryId": "11111111-1111-1111-1111-111111111111", "sku": "MUG-01", "ean": "5901234123457",
        "configureRegion": {"x": 0, "y": 0, "width": 0, "height": 0}}]})";
    ::setenv("PEXA_DEVICE_ROOT", dir.c_str(), 1);
  }
  ~OrderKiosk() {
    ::unsetenv("PEXA_DEVICE_ROOT");
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }
};

Order OrderNumber(std::int64_t id) {
  Order order;
  order.ID = id;
  order.ProductID = kProduct;
  order.CustomerName = "Anna";
  return order;
}

void BM_ReceiptsPerMinute(benchmark::State& state, double rate, int receipts) {
  OrderKiosk kiosk;
  // One receipt's size, from a capture file: every receipt here has the same layout.
  (void)PrintOrderReceiptToPrinter(OrderNumber(1000), kProduct, "size.bin", 1);
  const double size = static_cast<double>(ReadFile("size.bin")->size());
  PacedPrinter printer(kiosk.dir + "/dev/ttyUSB0", rate);
  double per_minute = 0;
  int failed = 0;
  for (auto _ : state) {
    const size_t before = printer.Received();
    const auto start = Clock::now();
    std::vector<std::thread> orders;
    std::atomic<int> failures{0};
    for (int i = 0; i < receipts; ++i) {
      // Orders a moment apart, as customers at the screen would place them, faster than it prints.
      orders.emplace_back([i, &failures] {
        if (!PrintOrderReceipt(OrderNumber(1000 + i), kProduct, 1)) ++failures;
      });
      std::this_thread::sleep_for(5ms);
    }
    for (auto& t : orders) t.join();
    const size_t want = before + static_cast<size_t>(size) * static_cast<size_t>(receipts - failures);
    while (printer.Received() < want) std::this_thread::sleep_for(1ms);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    per_minute = (receipts - failures) * 60.0 / seconds;
    failed += failures;
    state.SetIterationTime(seconds);
  }
  const double own = rate / size * 60.0;
  state.counters["receipt_bytes"] = size;
  state.counters["receipts_per_min"] = per_minute;
  state.counters["printer_rate_per_min"] = own;
  state.counters["of_printer_rate"] = per_minute / own;
  state.counters["failed"] = failed;
}
BENCHMARK_CAPTURE(BM_ReceiptsPerMinute, serial_9600_baud, 960.0, 3)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
// No more receipts than may wait for one printer: orders every 5 ms outrun even this printer, and
// receipts beyond the queue's bound would be skipped, not printed.
BENCHMARK_CAPTURE(BM_ReceiptsPerMinute, usb_speed, 1'000'000.0, kPrinterQueueBound)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace pexa

BENCHMARK_MAIN();
