/*
 * Asks receipt printers for four status bytes over their device files, turns the bytes into a
 * condition and remembers the latest report per device. Check and CheckWaiting first take the
 * printer's turn, then Ask runs the exchange through RequestPrinterStatus, decodes it and stores
 * the report in last_. The turn keeps requests out of a running print job, while mu_ guards only
 * the map and is not held during device traffic. The idle round and the check after a receipt
 * first consult RestingSilent, which spares a printer that recently stayed silent.
 */
#include "services/printer_status.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "services/printer_linux.h"
#include "services/thermal_printer.h"

namespace pexa {
namespace {

using Clock = std::chrono::steady_clock;

// RestingSilent compares a report's Detail with this text, so only failures that carry exactly
// these words start the rest period; a failed open, for instance, does not.
constexpr const char* kNoAnswer = "no answer";

// Every status byte has bit 1 and bit 4 set and bits 0 and 7 clear; anything else on the line (a
// stale echo, noise) is not an answer.
bool IsStatusByte(std::uint8_t b) { return (b & 0x93) == 0x12; }

// Never negative, because poll takes a negative time-out as waiting without end. Less than a whole
// millisecond rounds down to 0, which the callers treat as time run out.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Raw input for the exchange: no line editing (an answer is one byte without a newline), no echo
// (the printer would get its own answer back as data), no translation. Output flags stay.
class RawInput {
 public:
  explicit RawInput(int fd) : fd_(fd) {
    // Fails on a device that is not a terminal, such as a USB lp device; tty_ then stays false and
    // the destructor restores nothing.
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP);
    // With both at 0 a read returns at once with whatever is there; the waiting is left to poll,
    // which knows the deadline.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tty_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawInput() {
    if (tty_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;
  bool IsTty() const { return tty_; }

 private:
  int fd_;
  termios saved_{};
  bool tty_ = false;
};

// Drops whatever waits on the input: a late answer to an earlier request must not be read as the
// answer to this one.
void DropPendingInput(int fd, bool tty) {
  if (tty) {
    (void)::tcflush(fd, TCIFLUSH);
    return;
  }
  char buf[64];
  // Stops at the first read that brings nothing, and after 64 rounds (4096 bytes at most) so that
  // a device that keeps sending cannot hold the caller here.
  for (int i = 0; i < 64 && ::read(fd, buf, sizeof buf) > 0; ++i) {
  }
}

// The descriptor is non-blocking, so a write may take only part of the three bytes; sent marks
// where the next one resumes.
Status SendRequest(int fd, std::uint8_t n, Clock::time_point deadline) {
  const char request[3] = {0x10, 0x04, static_cast<char>(n)};
  size_t sent = 0;
  while (sent < sizeof request) {
    ssize_t w = ::write(fd, request + sent, sizeof request - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return Failf("write: {}", std::strerror(errno));
    // The device has no room at the moment. Wait until it takes data or the deadline passes; an
    // interrupted poll goes round again with the time left worked out anew.
    pollfd p{fd, POLLOUT, 0};
    int left = RemainingMs(deadline);
    if (left == 0 || ::poll(&p, 1, left) == 0) return Fail(kNoAnswer);
  }
  return Ok();
}

// Bytes that are no status byte are skipped without extending the deadline, so steady noise on the
// line still ends in a time-out.
Result<std::uint8_t> ReadAnswer(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int left = RemainingMs(deadline);
    if (left == 0) return Fail(kNoAnswer);
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fail(kNoAnswer);
    std::uint8_t b;
    ssize_t r = ::read(fd, &b, 1);
    if (r == 1) {
      if (IsStatusByte(b)) return b;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of file or a device that cannot be read: it will never answer.
    return Fail(kNoAnswer);
  }
}

}  // namespace

// The masks leave out the bits set in every status byte (0x12), so four answers of 0x12 mean no
// condition at all. An offline byte of 0x32 adds 0x20 and gives PaperOut; a paper byte of 0x1e
// adds 0x0c and gives PaperNearEnd only.
ReceiptPrinterCondition DecodePrinterStatus(const PrinterStatusBytes& b) {
  ReceiptPrinterCondition c;
  c.Offline = (b.printer & 0x08) != 0;
  c.CoverOpen = (b.offline & 0x04) != 0;
  // Paper end stopping the print (off-line cause) or the roll sensor's end bits.
  c.PaperOut = (b.offline & 0x20) != 0 || (b.paper & 0x60) != 0;
  c.PaperNearEnd = (b.paper & 0x0c) != 0;
  // Error occurred (off-line cause); mechanical, cutter, unrecoverable or auto-recoverable error.
  c.Error = (b.offline & 0x40) != 0 || (b.error & 0x6c) != 0;
  return c;
}

// Causes come before the plain off-line state, since several flags can be set at once: a printer
// that is off-line because its paper ran out is named "paper_out", not "offline".
std::string ConditionName(const ReceiptPrinterCondition& c) {
  if (c.PaperOut) return "paper_out";
  if (c.CoverOpen) return "cover_open";
  if (c.Error) return "error";
  if (c.Offline) return "offline";
  if (c.PaperNearEnd) return "paper_near_end";
  return "ready";
}

// Words that already read well, such as "error", "ready" or "unknown", pass through unchanged.
std::string StatusWords(const std::string& status) {
  if (status == "paper_out") return "paper out";
  if (status == "cover_open") return "cover open";
  if (status == "paper_near_end") return "paper near its end";
  if (status == "offline") return "off-line";
  return status;
}

bool StopsPrinting(const ReceiptPrinterCondition& c) { return c.PaperOut || c.CoverOpen || c.Error || c.Offline; }

Result<PrinterStatusBytes> RequestPrinterStatus(const std::string& device_path, std::chrono::milliseconds timeout) {
  struct stat st{};
  if (::stat(device_path.c_str(), &st) != 0) return PathError("stat", device_path, errno);
  if (!S_ISCHR(st.st_mode)) return Fail("not a device that answers status requests");
  // One deadline covers all four requests: if the first answer takes 150 of 200 ms, the other
  // three share the remaining 50.
  auto deadline = Clock::now() + timeout;
  // O_NONBLOCK keeps the open from waiting for a carrier on a serial line, and O_NOCTTY keeps that
  // line from becoming the process's controlling terminal.
  UniqueFd fd(::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Wrap("failed to open printer device", PathError("open", device_path, errno).error());
  // Declared after fd so that it is destroyed first: the saved settings must go back while the
  // descriptor is still open.
  RawInput raw(fd.Get());
  DropPendingInput(fd.Get(), raw.IsTty());
  std::uint8_t answers[4];
  // Each request waits for its answer before the next goes out, because an answer byte does not
  // say which request it belongs to. The first failure drops the answers gathered so far.
  for (std::uint8_t n = 1; n <= 4; ++n) {
    PEXA_TRY(SendRequest(fd.Get(), n, deadline));
    answers[n - 1] = PEXA_TRY(ReadAnswer(fd.Get(), deadline));
  }
  return PrinterStatusBytes{answers[0], answers[1], answers[2], answers[3]};
}

Json ToJson(const ReceiptPrinterReport& r) {
  Json j;
  j["device"] = r.Device;
  j["status"] = r.Status;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  j["checkedAt"] = r.CheckedAt.IsZero() ? Json() : Json(FormatRFC3339Nano(r.CheckedAt));
  // lastAnswer can be older than status: after a failed request the status is "unknown" while this
  // still shows what the printer last said.
  if (r.Condition) {
    j["lastAnswer"] = Json{{"at", FormatRFC3339Nano(r.AnsweredAt)},     {"offline", r.Condition->Offline},
                           {"coverOpen", r.Condition->CoverOpen},       {"paperOut", r.Condition->PaperOut},
                           {"paperNearEnd", r.Condition->PaperNearEnd}, {"error", r.Condition->Error}};
  } else {
    j["lastAnswer"] = nullptr;
  }
  return j;
}

PrinterStatusService::PrinterStatusService(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// The caller must hold the printer's turn. The exchange runs before mu_ is locked, so Last and
// checks of other printers do not wait for a slow device.
ReceiptPrinterReport PrinterStatusService::Ask(const std::string& device) {
  auto answer = RequestPrinterStatus(device, timeout_);
  std::lock_guard lock(mu_);
  ReceiptPrinterReport& report = last_[device];
  report.Device = device;
  report.CheckedAt = Now();
  if (answer) {
    report.Condition = DecodePrinterStatus(*answer);
    report.AnsweredAt = report.CheckedAt;
    report.Status = ConditionName(*report.Condition);
    report.Detail.clear();
  } else {
    // Condition and AnsweredAt keep their values from the last successful answer.
    report.Status = "unknown";
    report.Detail = answer.error().message;
  }
  return report;
}

ReceiptPrinterReport PrinterStatusService::Check(const std::string& device) {
  std::unique_lock turn(PrinterTurn(device), std::try_to_lock);
  if (!turn.owns_lock()) {
    if (auto last = Last(device)) return *last;
    // This report is not stored, and its CheckedAt stays zero because nobody asked the printer.
    ReceiptPrinterReport busy;
    busy.Device = device;
    busy.Status = "busy";
    busy.Detail = "printing";
    return busy;
  }
  return Ask(device);
}

ReceiptPrinterReport PrinterStatusService::CheckWaiting(const std::string& device) {
  std::lock_guard turn(PrinterTurn(device));
  return Ask(device);
}

std::optional<ReceiptPrinterReport> PrinterStatusService::RestingSilent(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = last_.find(device);
  if (it == last_.end() || it->second.Status != "unknown" || it->second.Detail != kNoAnswer) return std::nullopt;
  // Counted from the last real request; handing out the resting report does not renew it. A
  // printer silent at 12:00 still rests at 12:09 and may be asked again from 12:10.
  if (Now().instant - it->second.CheckedAt.instant >= kSilentPrinterRest) return std::nullopt;
  return it->second;
}

ReceiptPrinterReport PrinterStatusService::CheckIdle(const std::string& device) {
  if (auto resting = RestingSilent(device)) return *resting;
  return Check(device);
}

std::optional<ReceiptPrinterReport> PrinterStatusService::Last(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = last_.find(device);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

std::vector<ReceiptPrinterReport> PrinterStatusService::EachReceiptPrinter(
    ReceiptPrinterReport (PrinterStatusService::*check)(const std::string& device)) {
  std::vector<ReceiptPrinterReport> reports;
  bool picked = false;  // discovery's pick for receipts is the first ready thermal printer
  for (const auto& printer : DetectPrinters(DeviceRoot())) {
    if (printer.Type != "thermal") continue;
    if (printer.Status == "ready") {
      // With lp0 and ttyUSB0 both ready, lp0 is the pick and ttyUSB0 is asked only if something
      // was printed on it. An offline lp0 does not use up the pick, which then goes to ttyUSB0.
      const bool asked = !picked || WasPrintedOn(printer.Name);
      picked = true;
      if (asked) {
        reports.push_back((this->*check)(printer.Name));
        continue;
      }
    }
    // Built for this reply only and not kept in last_. A ready printer that is not asked keeps the
    // default status "unknown".
    ReceiptPrinterReport& report = reports.emplace_back();
    report.Device = printer.Name;
    if (printer.Status == "ready") {
      report.Detail = "not the receipt printer: not asked";
    } else {
      report.Status = "inaccessible";
      report.Detail = "the kiosk may not write to the device";
    }
    report.CheckedAt = Now();
  }
  return reports;
}

std::vector<ReceiptPrinterReport> PrinterStatusService::CheckAll() {
  return EachReceiptPrinter(&PrinterStatusService::Check);
}

// The reports are dropped here, but those of printers actually asked remain available through
// Last.
void PrinterStatusService::CheckAllIdle() { (void)EachReceiptPrinter(&PrinterStatusService::CheckIdle); }

ReceiptPrinterReport PrinterStatusService::CheckAfterReceipt(const std::string& device, std::int64_t order_id) {
  if (auto resting = RestingSilent(device)) return *resting;
  ReceiptPrinterReport report = CheckWaiting(device);
  // Condition outlives a failed request, so the status is tested too; otherwise an old answer
  // could raise a warning about this order.
  if (report.Status != "unknown" && report.Condition && StopsPrinting(*report.Condition)) {
    Logf("Warning: Order {} printed while receipt printer {} reports {}", order_id, device, StatusWords(report.Status));
  }
  return report;
}

// The service must be owned by a shared_ptr: without one, shared_from_this throws
// std::bad_weak_ptr, which the handler below does not catch.
void PrinterStatusService::StartCheckAfterReceipt(std::int64_t order_id) {
  // The thread keeps the service alive and finds the printer the receipt went to the same way.
  try {
    std::thread([self = shared_from_this(), order_id] {
      auto printer = GetThermalPrinter(DeviceRoot());
      if (printer) (void)self->CheckAfterReceipt(printer->Name, order_id);
    }).detach();
  } catch (const std::system_error& e) {
    // The check only adds a warning to the log; the order and its reply stand without it.
    Logf("Print status: could not start the printer check after order {}: {}", order_id, e.what());
  }
}

}  // namespace pexa
