// What the receipt printer's status request costs, on a pseudo-terminal standing in for a serial
// printer (a thread answers each DLE EOT n at once, or never):
//   - one exchange with an answering printer (the goal is well under 50 ms);
//   - one exchange with a silent printer: bounded by the time-out;
//   - an order placed with and without the check after its receipt, on the same printer: the
//     reply must not wait for the check, which runs on a thread of its own;
//   - the receipt's bytes on the line with and without the check (counter "identical" is 1 when
//     the stream with the check is the stream without it followed by the four requests).
// Figures are for comparing within one run; nothing here is asserted.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "services/order_placement.h"
#include "services/printer_status.h"

namespace pexa {
namespace {

using namespace std::chrono_literals;

// The printer end of a pseudo-terminal: records the stream, answers requests when `answer`.
class BenchPrinter {
 public:
  BenchPrinter(const std::string& link, bool answer) : answer_(answer) {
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
  ~BenchPrinter() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }
  std::string Take() {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu_);
    std::string s = std::move(stream_);
    stream_.clear();
    return s;
  }

 private:
  void Run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; answer_ && i + 2 < n; ++i) {
        if (buf[i] == 0x10 && buf[i + 1] == 0x04 && buf[i + 2] >= 1 && buf[i + 2] <= 4) {
          const char ready = 0x12;
          (void)!::write(master_, &ready, 1);
        }
      }
      std::lock_guard lock(mu_);
      stream_.append(buf, static_cast<size_t>(n));
    }
  }

  bool answer_;
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string stream_;
};

std::string TempDirectory() {
  std::string dir = (std::filesystem::temp_directory_path() / "printer-status-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

void BM_StatusRequest(benchmark::State& state, bool answering) {
  std::string dir = TempDirectory();
  std::string device = dir + "/dev/ttyUSB0";
  BenchPrinter printer(device, answering);
  int unknown = 0;
  for (auto _ : state) {
    auto answer = RequestPrinterStatus(device, kPrinterStatusTimeout);
    if (!answer) ++unknown;
  }
  state.counters["unknown"] = unknown;
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_StatusRequest, answering, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StatusRequest, silent, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// An order kiosk in a temporary working directory, its receipt printer the pseudo-terminal.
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

void BM_OrderReply(benchmark::State& state, bool with_check) {
  OrderKiosk kiosk;
  BenchPrinter printer(kiosk.dir + "/dev/ttyUSB0", true);
  auto status = std::make_shared<PrinterStatusService>();
  OrderService store("resources/orders.db");
  OrderRequest request;
  request.ProductID = "22222222-2222-2222-2222-222222222222";
  request.CustomerName = "Anna";
  OrderPrinters printers = KioskPrinters(with_check ? status : nullptr);
  // No photo queue on this bench machine's path is assumed; skip the photo entirely.
  printers.photo = [](const Order&) -> Status { return Ok(); };
  for (auto _ : state) {
    auto order = PlaceOrder(store, request, printers, nullptr);
    benchmark::DoNotOptimize(order);
    state.PauseTiming();
    (void)printer.Take();  // the check (if any) has run; the next receipt starts on a quiet line
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_OrderReply, without_check, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OrderReply, with_check, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiptStream(benchmark::State& state) {
  OrderKiosk kiosk;
  BenchPrinter printer(kiosk.dir + "/dev/ttyUSB0", true);
  auto status = std::make_shared<PrinterStatusService>();
  Order order;
  order.ID = 7;
  order.ProductID = "22222222-2222-2222-2222-222222222222";
  order.CustomerName = "Anna";
  const std::string requests("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);
  bool identical = true;
  size_t bytes = 0;
  for (auto _ : state) {
    auto plain = KioskPrinters(nullptr).receipt(order, 1);
    std::string without = printer.Take();
    auto checked = KioskPrinters(status).receipt(order, 1);
    std::string with = printer.Take();
    identical = identical && plain && checked && with == without + requests;
    bytes = without.size();
  }
  state.counters["identical"] = identical ? 1 : 0;
  state.counters["receipt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReceiptStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace pexa

BENCHMARK_MAIN();
