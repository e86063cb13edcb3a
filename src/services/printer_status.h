#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/time.h"

namespace pexa {

// How long one status exchange (four requests, four one-byte answers) may take before the printer
// counts as not answering. An answering printer needs a few milliseconds even on a 9600-baud line.
inline constexpr std::chrono::milliseconds kPrinterStatusTimeout{200};
// A printer that gave no answer is left alone this long by the checks nobody waits for (the idle
// round and the one after a receipt), so a printer that cannot answer does not hold its turn for a
// time-out again and again; a look on request still asks.
inline constexpr std::chrono::minutes kSilentPrinterRest{10};

// The four answers to the real-time status request DLE EOT n, n = 1 to 4.
struct PrinterStatusBytes {
  std::uint8_t printer = 0;  // n = 1
  std::uint8_t offline = 0;  // n = 2, off-line cause
  std::uint8_t error = 0;    // n = 3, error cause
  std::uint8_t paper = 0;    // n = 4, paper roll sensor
};

// What the answers say.
struct ReceiptPrinterCondition {
  bool Offline = false;
  bool CoverOpen = false;
  bool PaperOut = false;
  bool PaperNearEnd = false;
  bool Error = false;

  friend bool operator==(const ReceiptPrinterCondition&, const ReceiptPrinterCondition&) = default;
};

ReceiptPrinterCondition DecodePrinterStatus(const PrinterStatusBytes& bytes);

// The one word for a condition, worst first: "paper_out", "cover_open", "error", "offline",
// "paper_near_end", "ready".
std::string ConditionName(const ReceiptPrinterCondition& condition);
// A status in plain words for log lines and warnings ("paper out", "cover open", ...).
std::string StatusWords(const std::string& status);
// True when receipts cannot come out of the printer in this condition (a near end still prints).
bool StopsPrinting(const ReceiptPrinterCondition& condition);

// One status exchange with the printer at device_path, opened on its own (the caller holds the
// printer's turn). Only character devices are asked: a capture file or a pipe never gets the
// request. A printer that answers nothing valid within `timeout` fails with "no answer".
// On a serial line the input side is switched to raw reading for the exchange and restored after,
// so the output settings the receipts go through never change.
Result<PrinterStatusBytes> RequestPrinterStatus(const std::string& device_path,
                                                std::chrono::milliseconds timeout = kPrinterStatusTimeout);

// The last word on one receipt printer.
struct ReceiptPrinterReport {
  std::string Device;
  // ConditionName of the last answer, "unknown" when the last request got none, "busy" when
  // a print job held the printer and no answer was known yet.
  std::string Status = "unknown";
  std::string Detail;  // why the status is unknown
  Timestamp CheckedAt = ZeroTime();
  std::optional<ReceiptPrinterCondition> Condition;  // of the last answer
  Timestamp AnsweredAt = ZeroTime();
};

Json ToJson(const ReceiptPrinterReport& report);

// Asks receipt printers for their status, in each printer's turn, and keeps the last answer per
// device. Safe to share between threads.
class PrinterStatusService : public std::enable_shared_from_this<PrinterStatusService> {
 public:
  explicit PrinterStatusService(std::chrono::milliseconds timeout = kPrinterStatusTimeout);

  // Asks now when no print job holds the printer; while one does, the last report stands (a
  // request is never queued behind a receipt, nor a receipt behind more than one request).
  ReceiptPrinterReport Check(const std::string& device);
  // Waits for the printer's turn, then asks.
  ReceiptPrinterReport CheckWaiting(const std::string& device);
  // The idle round's check: as Check, but a printer that did not answer lately is not asked.
  ReceiptPrinterReport CheckIdle(const std::string& device);
  std::optional<ReceiptPrinterReport> Last(const std::string& device);

  // Every receipt printer the kiosk detects, in discovery order: one that may be asked is asked as
  // by Check, one the kiosk may not write to is reported "inaccessible" and any other ready one
  // "not the receipt printer: not asked", neither of them asked.
  std::vector<ReceiptPrinterReport> CheckAll();
  // The idle round: CheckIdle on each receipt printer that may be asked.
  void CheckAllIdle();

  // After an order's receipt: on a thread of its own (the order's reply never waits), asks the
  // default receipt printer and logs a warning naming the order when it reports a condition in
  // which receipts do not come out.
  void StartCheckAfterReceipt(std::int64_t order_id);
  // The same on the calling thread, for the given device.
  ReceiptPrinterReport CheckAfterReceipt(const std::string& device, std::int64_t order_id);

 private:
  ReceiptPrinterReport Ask(const std::string& device);
  std::optional<ReceiptPrinterReport> RestingSilent(const std::string& device);
  // The one rule for which printers are asked: of the detected thermal ones that are ready, the
  // one discovery picks for receipts and any a print job went to in this run. Another serial
  // device of the dialout group (a modem, a scale) never gets DLE EOT, which to it is data.
  std::vector<ReceiptPrinterReport> EachReceiptPrinter(
      ReceiptPrinterReport (PrinterStatusService::*check)(const std::string& device));

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards last_
  std::map<std::string, ReceiptPrinterReport> last_;
};

}  // namespace pexa
