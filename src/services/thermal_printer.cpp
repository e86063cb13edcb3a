#include "services/thermal_printer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/mutex_table.h"

namespace pexa {

// One lock per device path: print jobs on one printer take turns.
std::timed_mutex& PrinterTurn(const std::string& path) {
  static TimedMutexTable turns;
  return turns.For(path);
}

// The jobs of one device path in the order they asked for it; the front one prints. The printing
// job stamps its progress, which is what the ones behind it judge it by.
struct PrinterQueue {
  std::mutex mu;  // guards jobs and next
  std::condition_variable changed;
  std::deque<std::uint64_t> jobs;
  std::uint64_t next = 0;
  std::atomic<std::int64_t> progress{0};  // steady-clock nanoseconds of the front job's last byte
  // Raster bytes a job cut short (a stall) left the printer waiting for: the next job sends them
  // as blank dots first, so the printer does not read that job's commands as picture.
  std::atomic<std::size_t> owed{0};
};

// A job's place in its device's queue, held from the call to open until the job closes.
class PrinterPlace {
 public:
  PrinterPlace(PrinterQueue& queue, std::uint64_t id) : queue_(queue), id_(id) {}
  ~PrinterPlace() {
    std::lock_guard lock(queue_.mu);
    bool front = !queue_.jobs.empty() && queue_.jobs.front() == id_;
    std::erase(queue_.jobs, id_);
    if (front) Stamp();  // the next job starts its own clock
    queue_.changed.notify_all();
  }
  PrinterPlace(const PrinterPlace&) = delete;
  PrinterPlace& operator=(const PrinterPlace&) = delete;
  void Stamp() { queue_.progress = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::uint64_t Id() const { return id_; }
  PrinterQueue& Queue() { return queue_; }

 private:
  PrinterQueue& queue_;
  const std::uint64_t id_;
};

namespace {

std::mutex g_printed_mu;  // guards g_printed
std::set<std::string> g_printed;

double Seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

PrinterQueue& PrinterQueueFor(const std::string& path) {
  static BasicMutexTable<PrinterQueue> queues;
  return queues.For(path);
}

// Waits for the jobs ahead on the device, as long as the one printing keeps moving.
Result<std::shared_ptr<PrinterPlace>> WaitForTurn(const std::string& device_path, PrinterLimits limits) {
  PrinterQueue& queue = PrinterQueueFor(device_path);
  std::unique_lock lock(queue.mu);
  auto waiting = static_cast<int>(queue.jobs.size()) - 1;
  if (waiting >= std::max(limits.queue, 0)) {
    return Failf("failed to open printer device: {}: busy, {} receipt(s) already waiting", device_path, waiting);
  }
  auto place = std::make_shared<PrinterPlace>(queue, queue.next++);
  queue.jobs.push_back(place->Id());
  if (queue.jobs.front() == place->Id()) place->Stamp();
  // The job ahead fails by itself after a stall; between its writes it only computes (a barcode,
  // the logo). Twice its stall limit without a byte means it is not coming back.
  const auto patience = limits.stall * 2;
  while (queue.jobs.front() != place->Id()) {
    auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(queue.progress.load()));
    if (std::chrono::steady_clock::now() - last >= patience) {
      lock.unlock();
      place.reset();  // leaves the queue
      return Failf("failed to open printer device: {}: the job ahead made no progress for {:g} seconds", device_path,
                   Seconds(patience));
    }
    queue.changed.wait_until(lock, last + patience);
  }
  return place;
}

// Errors of a device that went away under the job (a USB printer unplugged, a serial adapter
// pulled): nothing more will reach that printer through this descriptor.
bool PrinterGone(int err) { return err == EIO || err == ENODEV || err == ENXIO || err == EPIPE; }

}  // namespace

Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, std::chrono::milliseconds stall) {
  return NewThermalPrinter(device_path, PrinterLimits{.stall = stall});
}

Result<ThermalPrinter> NewThermalPrinter(const std::string& device_path, PrinterLimits limits) {
  auto place = PEXA_TRY(WaitForTurn(device_path, limits));
  // The status request holds the device for at most its own short exchange.
  std::unique_lock turn(PrinterTurn(device_path), std::defer_lock);
  if (!turn.try_lock_for(limits.stall)) {
    return Failf("failed to open printer device: {}: busy for {:g} seconds", device_path, Seconds(limits.stall));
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
    auto cause = PathError("open", device_path, errno).error();
    return Fail("failed to open printer device: " + cause.message, kErrPrinterNotOpened);
  }
  place->Stamp();
  {
    std::lock_guard lock(g_printed_mu);
    g_printed.insert(device_path);
  }
  struct stat st{};
  const bool device = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  PrinterQueue& queue = place->Queue();
  ThermalPrinter printer(device_path, fd, std::move(place), std::move(turn), limits.stall);
  printer.is_device_ = device;
  if (std::size_t owed = device ? queue.owed.exchange(0) : 0) {
    // Still stalled: what is left stays owed, and this job fails at its first command.
    if (!printer.Send(std::string(owed, '\0'))) queue.owed += printer.unsent_;
  }
  return printer;
}

bool WasPrintedOn(const std::string& device_path) {
  std::lock_guard lock(g_printed_mu);
  return g_printed.contains(device_path);
}

ThermalPrinter::ThermalPrinter(ThermalPrinter&& other) noexcept
    : device_path_(std::move(other.device_path_)),
      device_(other.device_),
      place_(std::move(other.place_)),
      turn_(std::move(other.turn_)),
      stall_(other.stall_),
      failed_(std::move(other.failed_)),
      unsent_(other.unsent_),
      is_device_(other.is_device_) {
  other.device_ = -1;
}

ThermalPrinter& ThermalPrinter::operator=(ThermalPrinter&& other) noexcept {
  if (this != &other) {
    (void)Close();
    device_path_ = std::move(other.device_path_);
    device_ = other.device_;
    place_ = std::move(other.place_);
    turn_ = std::move(other.turn_);
    stall_ = other.stall_;
    failed_ = std::move(other.failed_);
    unsent_ = other.unsent_;
    is_device_ = other.is_device_;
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
  place_.reset();
  if (rc != 0 && !PrinterGone(err)) return PathError("close", device_path_, err);
  return Ok();
}

Status ThermalPrinter::Send(std::string_view bytes) {
  unsent_ = bytes.size();
  if (device_ < 0) return PathError("write", device_path_, EBADF);
  if (!failed_.empty()) return Failf("write {}: job already failed: {}", device_path_, failed_);
  // One command is one write call; only a short write (a signal, a full device) continues it.
  while (!bytes.empty()) {
    ssize_t n = ::write(device_, bytes.data(), bytes.size());
    if (n < 0 && errno == EAGAIN) {
      // The device is full: wait for room while the printer keeps taking bytes.
      pollfd p{device_, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(stall_.count()));
      if (ready == 0) {
        failed_ = fmt::format("printer accepted no data for {:g} seconds", Seconds(stall_));
        return Failf("write {}: {}", device_path_, failed_);
      }
      if (ready < 0 && errno != EINTR) return PathError("poll", device_path_, errno);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (PrinterGone(err)) {
        failed_ = fmt::format("printer disconnected during the job ({})", ErrnoText(err));
        return Failf("write {}: {}", device_path_, failed_);
      }
      return PathError("write", device_path_, err);
    }
    if (n == 0) return PathError("write", device_path_, EIO);
    if (place_) place_->Stamp();
    bytes.remove_prefix(static_cast<size_t>(n));
    unsent_ = bytes.size();
  }
  return Ok();
}

Status ThermalPrinter::Initialize() {
  PEXA_TRY(Send(escpos::kReset));
  return Send(escpos::kHeatControl);
}

Status ThermalPrinter::PrintText(std::string_view text) { return Send(text); }

Status ThermalPrinter::LineFeed(int n) {
  for (int i = 0; i < n; ++i) {
    PEXA_TRY(Send(escpos::kLineFeed));
  }
  return Ok();
}

Status ThermalPrinter::Cut() { return Send(escpos::kCut); }
Status ThermalPrinter::AlignLeft() { return Send(escpos::kAlignLeft); }
Status ThermalPrinter::AlignCenter() { return Send(escpos::kAlignCenter); }
Status ThermalPrinter::BoldOn() { return Send(escpos::kBoldOn); }
Status ThermalPrinter::BoldOff() { return Send(escpos::kBoldOff); }
Status ThermalPrinter::LargeText() { return Send(escpos::kLargeText); }
Status ThermalPrinter::NormalText() { return Send(escpos::kNormalText); }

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
  PEXA_TRY(Send(header));
  std::string row(static_cast<size_t>(bytes_per_row), '\0');
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), '\0');
    for (int x = 0; x < w; ++x) {
      if (IsDarkDot(image.At(x, y))) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    }
    if (auto st = Send(row); !st) {
      if (is_device_ && place_) place_->Queue().owed += unsent_ + static_cast<std::size_t>(h - 1 - y) * row.size();
      return st;
    }
  }
  return Ok();
}

}  // namespace pexa
