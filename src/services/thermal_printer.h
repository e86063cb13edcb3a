#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/image.h"

namespace pexa {

// A write that gets no byte onto the printer for this long is a stall: the job fails. A job that
// keeps moving runs to its end, however slow the printer (a QR receipt takes half a minute at 9600
// baud).
inline constexpr std::chrono::milliseconds kPrinterStallTimeout{10000};
// Jobs waiting for their turn on one printer beyond the one printing; a further job is refused at
// once rather than piling up threads behind a printer that cannot keep up.
inline constexpr int kPrinterQueueBound = 20;

// What one print job may cost; tests shorten them.
struct PrinterLimits {
  std::chrono::milliseconds stall = kPrinterStallTimeout;
  int queue = kPrinterQueueBound;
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
// destructor closes a handle that was not closed, so no way out of a job leaks the descriptor or
// its place in the printer's queue. Once a write has stalled or the printer has gone (unplugged),
// every later write fails at once, so a job of many commands costs one stall, not one per command.
class PrinterPlace;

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
  ThermalPrinter(std::string device_path, int fd, std::shared_ptr<PrinterPlace> place,
                 std::unique_lock<std::timed_mutex> turn, std::chrono::milliseconds stall)
      : device_path_(std::move(device_path)),
        device_(fd),
        place_(std::move(place)),
        turn_(std::move(turn)),
        stall_(stall) {}
  Status Send(std::string_view bytes);

  std::string device_path_;
  int device_ = -1;
  // The job's place at the head of the device's queue, given up on close.
  std::shared_ptr<PrinterPlace> place_;
  // The device's turn: held from open to close, so jobs on one device never interleave.
  std::unique_lock<std::timed_mutex> turn_;
  std::chrono::milliseconds stall_ = kPrinterStallTimeout;
  // Why the job cannot go on (a stall, an unplugged printer); empty while it can.
  std::string failed_;
  // Bytes of the last write that did not reach the device.
  std::size_t unsent_ = 0;
  // A character device (not a capture file): a cut raster command leaves it waiting for the rest.
  bool is_device_ = false;
};

// Opens a device (a path under "/dev/") or any other path as a capture file (created 0644,
// truncated), after the jobs queued before it on the same path, in their order. It waits as long as
// the job printing keeps moving; it fails when that job made no progress for limits.stall (and a
// moment more), and at once when limits.queue jobs already wait. Opening and writing never block:
// a device that accepts no byte for limits.stall fails the write.
// An open(2) failure carries kErrPrinterNotOpened.
Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, PrinterLimits limits = {});
Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, std::chrono::milliseconds stall);

// The turn of one device path, held by each job on it from open to close; anything else that talks
// to the printer (the status request) takes it too, so nothing lands inside a receipt.
std::timed_mutex& PrinterTurn(const std::string& device_path);

// Whether a print job opened this device path in this run: then it is a printer, whatever its name.
bool WasPrintedOn(const std::string& device_path);

// True when a pixel prints as a dark dot.
bool IsDarkDot(Rgba64 c);

}  // namespace pexa
