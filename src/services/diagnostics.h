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
#include "services/order_upload.h"
#include "services/orders.h"
#include "services/photo_queue.h"
#include "services/printer_status.h"

namespace pexa {

// Below this much free space where the state lives a sync cannot stage a catalogue and photos
// cannot be composited for long: the operator should know before orders fail.
inline constexpr std::uint64_t kLowSpaceFloor = 200ull * 1024 * 1024;
// Orders still on the kiosk this long after they were placed missed several upload rounds.
inline constexpr std::chrono::minutes kUploadOverdue{30};

struct StorageStatus {
  std::string Path;
  std::uint64_t FreeBytes = 0;
  std::uint64_t TotalBytes = 0;
  std::uint64_t FloorBytes = 0;
  bool Low = false;
};

// Free space (for an unprivileged writer) of the file system holding `path`.
Result<StorageStatus> ReadStorageStatus(const std::string& path, std::uint64_t floor);

// What the report takes from the services that own it (routes/services.cpp gathers them).
struct DiagnosticsInputs {
  std::vector<ReceiptPrinterReport> receipt_printers;  // PrinterStatusService::CheckAll
  std::shared_ptr<OrderService> orders;                // may be empty
  OrderUploadState upload;                             // the upload's mark and last time
  // The last sync that brought a new catalogue, from the sync state (also from before this start).
  std::optional<Timestamp> last_catalogue_sync;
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
  DiagnosticsService(std::string version, Options options);

  // Successful exchanges with the admin service, remembered for the report (the sync state file
  // only records syncs that brought a new catalogue).
  void RecordSync();
  void RecordHeartbeat();
  // The service manager's watchdog ended the previous run, which had stopped answering, at `at`.
  void RecordWatchdogRestart(std::string at);

  // Reads the photo queue and the storage and builds the reply from them and the inputs;
  // "warnings" holds one plain sentence per condition the operator should act on.
  Json Collect(const DiagnosticsInputs& inputs);

  // The background round's look at the photo queue: resumes it when CUPS stopped it with photos
  // waiting, and logs each change of that state once.
  void WatchPhotoQueue();

 private:
  const std::string version_;
  const Options options_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mu_;  // guards the three times below
  std::optional<Timestamp> last_sync_;
  std::optional<Timestamp> last_heartbeat_;
  std::string watchdog_restart_at_;
  PhotoQueueWatch photo_watch_;
};

}  // namespace pexa
