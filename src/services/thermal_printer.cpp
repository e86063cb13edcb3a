#include "services/thermal_printer.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/mutex_table.h"

namespace pexa {

// One lock per device path: print jobs on one printer take turns.
std::timed_mutex& PrinterTurn(const std::string& path) {
  static TimedMutexTable turns;
  return turns.For(path);
}

namespace {

double Seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, std::chrono::milliseconds stall) {
  return NewThermalPrinter(device_path, PrinterLimits{.stall = stall});
}

Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, PrinterLimits limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.job;
  // A job ahead that is stuck on the printer ends by its own deadline; waiting for it beyond a
  // few seconds would only hold up the request behind this job.
  std::unique_lock turn(PrinterTurn(device_path), std::defer_lock);
  if (!turn.try_lock_for(std::min(limits.turn, limits.job))) {
    return Failf("failed to open printer device: {}: busy with another job for {:g} seconds", device_path,
                 Seconds(std::min(limits.turn, limits.job)));
  }
  // Non-blocking throughout: a serial line without carrier cannot hang the open, and a printer
  // that stops taking bytes cannot hold the job (and the request behind it) forever.
  int fd;
  if (device_path.starts_with("/dev/")) {
    fd = ::open(device_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    fd = ::open(device_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    return Wrap("failed to open printer device", PathError("open", device_path, errno).error());
  }
  return ThermalPrinter(device_path, fd, std::move(turn), limits.stall, deadline, limits.job);
}

ThermalPrinter::ThermalPrinter(ThermalPrinter&& other) noexcept
    : device_path_(std::move(other.device_path_)),
      device_(other.device_),
      turn_(std::move(other.turn_)),
      stall_(other.stall_),
      deadline_(other.deadline_),
      job_(other.job_),
      failed_(std::move(other.failed_)) {
  other.device_ = -1;
}

ThermalPrinter& ThermalPrinter::operator=(ThermalPrinter&& other) noexcept {
  if (this != &other) {
    (void)Close();
    device_path_ = std::move(other.device_path_);
    device_ = other.device_;
    turn_ = std::move(other.turn_);
    stall_ = other.stall_;
    deadline_ = other.deadline_;
    job_ = other.job_;
    failed_ = std::move(other.failed_);
    other.device_ = -1;
  }
  return *this;
}

ThermalPrinter::~ThermalPrinter() { (void)Close(); }

Status ThermalPrinter::Close() {
  if (device_ < 0) return Ok();
  int fd = device_;
  device_ = -1;
  int rc = ::close(fd);
  int err = errno;
  if (turn_.owns_lock()) turn_.unlock();
  if (rc != 0) return PathError("close", device_path_, err);
  return Ok();
}

Status ThermalPrinter::write(std::string_view bytes) {
  if (device_ < 0) return PathError("write", device_path_, EBADF);
  if (!failed_.empty()) return Failf("write {}: job already failed: {}", device_path_, failed_);
  auto over = [this] {
    failed_ = fmt::format("print job took longer than {:g} seconds", Seconds(job_));
    return Failf("write {}: {}", device_path_, failed_);
  };
  // One command is one write call; only a short write (a signal, a full pipe) continues it.
  while (!bytes.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return over();
    ssize_t n = ::write(device_, bytes.data(), bytes.size());
    if (n < 0 && errno == EAGAIN) {
      // The device is full: wait for room, but neither for ever nor past the job's deadline.
      pollfd p{device_, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min(stall_, left).count()));
      if (ready == 0) {
        if (left < stall_) return over();
        failed_ = fmt::format("printer accepted no data for {:g} seconds", Seconds(stall_));
        return Failf("write {}: {}", device_path_, failed_);
      }
      if (ready < 0 && errno != EINTR) return PathError("poll", device_path_, errno);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", device_path_, errno);
    }
    if (n == 0) return PathError("write", device_path_, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status ThermalPrinter::Initialize() {
  PEXA_TRY(write(escpos::kReset));
  return write(escpos::kHeatControl);
}

Status ThermalPrinter::PrintText(std::string_view text) { return write(text); }

Status ThermalPrinter::LineFeed(int n) {
  for (int i = 0; i < n; ++i) {
    PEXA_TRY(write(escpos::kLineFeed));
  }
  return Ok();
}

Status ThermalPrinter::Cut() { return write(escpos::kCut); }
Status ThermalPrinter::AlignLeft() { return write(escpos::kAlignLeft); }
Status ThermalPrinter::AlignCenter() { return write(escpos::kAlignCenter); }
Status ThermalPrinter::BoldOn() { return write(escpos::kBoldOn); }
Status ThermalPrinter::BoldOff() { return write(escpos::kBoldOff); }
Status ThermalPrinter::LargeText() { return write(escpos::kLargeText); }
Status ThermalPrinter::NormalText() { return write(escpos::kNormalText); }

bool IsDarkDot(Rgba64 c) {
  if (c.a == 0) return false;
  uint32_t r = c.r, g = c.g, b = c.b;
  if (c.a < 0xffff) {
    // Laid over white paper.
    uint32_t paper = 0xffff - c.a;
    r += paper;
    g += paper;
    b += paper;
  }
  uint32_t lum = (299 * r + 587 * g + 114 * b) / 1000;
  return lum < 0x8000;
}

Status ThermalPrinter::PrintBitmap(const Image& image) {
  int w = image.width < 0 ? 0 : image.width;
  int h = image.height < 0 ? 0 : image.height;
  int bytes_per_row = (w + 7) / 8;
  // The header has 16 bits for each size; a larger image would have its tail read as commands.
  if (bytes_per_row > 0xffff || h > 0xffff) {
    return Failf("image of {} x {} pixels is too large for a raster command", w, h);
  }
  std::string header(escpos::kRasterPrefix);
  header.push_back(static_cast<char>(bytes_per_row % 256));
  header.push_back(static_cast<char>(bytes_per_row / 256));
  header.push_back(static_cast<char>(h % 256));
  header.push_back(static_cast<char>(h / 256));
  PEXA_TRY(write(header));
  std::string row(static_cast<size_t>(bytes_per_row), '\0');
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), '\0');
    for (int x = 0; x < w; ++x) {
      if (IsDarkDot(image.At(x, y))) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    }
    PEXA_TRY(write(row));
  }
  return Ok();
}

}  // namespace pexa
