#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/image.h"

namespace pexa {

// A printer that takes no byte for this long fails the print job.
inline constexpr std::chrono::milliseconds kPrinterStallTimeout{10000};
// A job that waits longer than this for the jobs ahead of it on the same printer fails.
inline constexpr std::chrono::milliseconds kPrinterTurnWait{5000};
// A whole job, its wait for its turn included, ends within this (a receipt takes a second or two).
inline constexpr std::chrono::milliseconds kPrintJobDeadline{20000};

// What one print job may cost; tests shorten them.
struct PrinterLimits {
  std::chrono::milliseconds stall = kPrinterStallTimeout;
  std::chrono::milliseconds turn = kPrinterTurnWait;
  std::chrono::milliseconds job = kPrintJobDeadline;
};

// The command bytes; each command goes to the device as one write.
namespace escpos {
inline constexpr std::string_view kReset{"\x1b\x40", 2};
inline constexpr std::string_view kHeatControl{"\x1b\x37\x64\x02\x00", 5};
inline constexpr std::string_view kAlignLeft{"\x1b\x61\x00", 3};
inline constexpr std::string_view kAlignCenter{"\x1b\x61\x01", 3};
inline constexpr std::string_view kBoldOn{"\x1b\x45\x01", 3};
inline constexpr std::string_view kBoldOff{"\x1b\x45\x00", 3};
inline constexpr std::string_view kLargeText{"\x1b\x21\x38", 3};
inline constexpr std::string_view kNormalText{"\x1b\x21\x00", 3};
inline constexpr std::string_view kLineFeed{"\x0a", 1};
inline constexpr std::string_view kCut{"\x1d\x56\x01", 3};
inline constexpr std::string_view kRasterPrefix{"\x1d\x76\x30\x00", 4};  // then xL xH yL yH and the rows
}  // namespace escpos

// One open handle on a receipt printer (or a capture file), owned by one print job. The
// destructor closes a handle that was not closed, so no way out of a job leaks the descriptor.
// Once a write has stalled or the job's deadline has passed, every later write fails at once, so
// a job of many commands costs one stall, not one per command.
class ThermalPrinter {
 public:
  ThermalPrinter(ThermalPrinter&& other) noexcept;
  ThermalPrinter& operator=(ThermalPrinter&& other) noexcept;
  ThermalPrinter(const ThermalPrinter&) = delete;
  ThermalPrinter& operator=(const ThermalPrinter&) = delete;
  ~ThermalPrinter();

  const std::string& DevicePath() const { return device_path_; }

  Status Close();
  // Reset, then heat control; stops after a failed reset.
  Status Initialize();
  Status PrintText(std::string_view text);
  // n one-byte writes; stops at the first failure.
  Status LineFeed(int n);
  Status Cut();
  Status AlignLeft();
  Status AlignCenter();
  Status BoldOn();
  Status BoldOff();
  Status LargeText();
  Status NormalText();
  // A raster image at one dot per pixel: dark where the pixel over white paper has a luminance
  // below half; rows padded on the right to whole bytes with white.
  Status PrintBitmap(const Image& image);

 private:
  using Clock = std::chrono::steady_clock;
  friend Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, PrinterLimits limits);
  ThermalPrinter(std::string device_path, int fd, std::unique_lock<std::timed_mutex> turn,
                 std::chrono::milliseconds stall, Clock::time_point deadline, std::chrono::milliseconds job)
      : device_path_(std::move(device_path)),
        device_(fd),
        turn_(std::move(turn)),
        stall_(stall),
        deadline_(deadline),
        job_(job) {}
  Status write(std::string_view bytes);

  std::string device_path_;
  int device_ = -1;
  // The device's turn: held from open to close, so jobs on one device never interleave.
  std::unique_lock<std::timed_mutex> turn_;
  std::chrono::milliseconds stall_ = kPrinterStallTimeout;
  Clock::time_point deadline_;
  std::chrono::milliseconds job_ = kPrintJobDeadline;
  // Why the job cannot go on (a stall, the deadline); empty while it can.
  std::string failed_;
};

// Opens a device (a path under "/dev/") or any other path as a capture file (created 0644,
// truncated), after waiting for the jobs already open on the same path (at most limits.turn).
// Opening and writing never block: a device that accepts no byte for limits.stall fails the write,
// and no write waits past the job's deadline (limits.job from this call).
Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, PrinterLimits limits = {});
Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, std::chrono::milliseconds stall);

// The turn of one device path, held by each job on it from open to close; anything else that talks
// to the printer (the status request) takes it too, so nothing lands inside a receipt.
std::timed_mutex& PrinterTurn(const std::string& device_path);

// True when a pixel prints as a dark dot.
bool IsDarkDot(Rgba64 c);

}  // namespace pexa
