#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/time.h"
#include "services/orders.h"
#include "services/printer_status.h"

namespace pexa {

// Below this much free space where the state lives a sync cannot stage a catalogue and photos
// cannot be composited for long: the operator should know before orders fail.
inline constexpr std::uint64_t kLowSpaceFloor = 200ull * 1024 * 1024;
// Orders still on the kiosk this long after they were placed missed several upload rounds.
inline constexpr std::chrono::minutes kUploadOverdue{30};

// The photo printer's spooler queue as the CUPS tools report it.
struct PhotoQueueStatus {
  std::string Queue;
  // "idle", "printing", "paused" (stopped: jobs wait), "disabled" (refusing new jobs), "none" (no
  // such queue: a kiosk without a photo printer) or "unknown" (the spooler did not answer).
  std::string Status = "unknown";
  std::string Reason;               // the spooler's message for the state, when it has one
  std::vector<std::string> Alerts;  // the queue's state reasons ("media-empty-error", ...)
  bool Accepting = false;
  int JobsWaiting = 0;
  std::string LastJobID;     // empty when the spooler remembers no job
  std::string LastJobState;  // "waiting", "printing" or "finished"
};

Json ToJson(const PhotoQueueStatus& status);

// Runs lpstat (always in the C locale, whose texts are the ones read here) for the queue.
PhotoQueueStatus ReadPhotoQueueStatus(std::string_view queue);

struct StorageStatus {
  std::string Path;
  std::uint64_t FreeBytes = 0;
  std::uint64_t TotalBytes = 0;
  std::uint64_t FloorBytes = 0;
  bool Low = false;
};

// Free space (for an unprivileged writer) of the file system holding `path`.
Result<StorageStatus> ReadStorageStatus(const std::string& path, std::uint64_t floor);

// Everything GET /api/diagnostics reports that the caller holds: the other services' views.
struct DiagnosticsInputs {
  std::shared_ptr<OrderService> orders;  // may be empty
  std::optional<int> print_reports_queued;
};

// The kiosk's health at a glance: its printers, its spooler queue, its storage, what it has not
// yet delivered to the admin service, and its own vital signs.
class DiagnosticsService {
 public:
  struct Options {
    std::string state_dir = "resources";
    std::uint64_t low_space_floor = kLowSpaceFloor;
    std::string photo_queue;  // kPhotoQueue when empty
  };
  DiagnosticsService(std::string version, std::shared_ptr<PrinterStatusService> printers, Options options);

  // Successful exchanges with the admin service, remembered for the report (the sync state file
  // only records syncs that brought a new catalogue).
  void RecordSync();
  void RecordHeartbeat();
  // The service manager's watchdog ended the previous run, which had stopped answering, at `at`.
  void RecordWatchdogRestart(std::string at);

  // Asks the receipt printers that no job holds, reads the queue and the files, and builds the
  // reply; "warnings" holds one plain sentence per condition the operator should act on.
  Json Collect(const DiagnosticsInputs& inputs);

  PrinterStatusService& printers() { return *printers_; }
  const std::shared_ptr<PrinterStatusService>& PrinterService() const { return printers_; }

 private:
  const std::string version_;
  const std::shared_ptr<PrinterStatusService> printers_;
  const Options options_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mu_;  // guards the three times below
  std::optional<Timestamp> last_sync_;
  std::optional<Timestamp> last_heartbeat_;
  std::string watchdog_restart_at_;
};

}  // namespace pexa
