/*
 * Gathers the kiosk's health into one JSON report: printers, disk space, pending uploads, last
 * contacts and uptime, with a list of warnings in plain words. Other parts of the program note
 * events through the Record methods, which store them under mu_. Collect combines those with the
 * inputs passed to it and with fresh readings of the photo queue and the disk. A failed disk
 * reading or order count becomes an "error" field, so the rest of the report is still delivered.
 */
#include "services/diagnostics.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <sys/statvfs.h>

#include "platform/files.h"
#include "services/photo_printer.h"
#include "services/photo_queue.h"

namespace pexa {
namespace {

// An unset time and a zero time both mean "never" and become null.
Json TimeOrNull(const std::optional<Timestamp>& t) {
  if (!t || t->IsZero()) return nullptr;
  return FormatRFC3339Nano(*t);
}

// Whole megabytes, rounded down: 1,500,000 bytes show as 1 MB.
std::string Megabytes(std::uint64_t bytes) { return fmt::format("{} MB", bytes / (1024 * 1024)); }

}  // namespace

Result<StorageStatus> ReadStorageStatus(const std::string& path, std::uint64_t floor) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return PathError("statvfs", path, errno);
  StorageStatus s;
  s.Path = path;
  // f_bavail leaves out the blocks reserved for root, so this is what an ordinary process can use.
  // The cast comes before the multiplication so that the product is 64-bit.
  s.FreeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  s.TotalBytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  s.FloorBytes = floor;
  // Free space exactly equal to the floor is not low.
  s.Low = s.FreeBytes < floor;
  return s;
}

// Uptime is measured on the steady clock, so setting the system time does not disturb it.
DiagnosticsService::DiagnosticsService(std::string version, Options options)
    : version_(std::move(version)), options_(std::move(options)), started_(std::chrono::steady_clock::now()) {}

// Feeds the same watch as Collect, so the queue is observed even when nobody asks for a report.
void DiagnosticsService::WatchPhotoQueue() {
  std::string queue = options_.photo_queue.empty() ? std::string(kPhotoQueue) : options_.photo_queue;
  (void)photo_watch_.Observe(ReadPhotoQueueStatus(queue));
}

void DiagnosticsService::RecordSync() {
  std::lock_guard lock(mu_);
  last_sync_ = Now();
}

void DiagnosticsService::RecordHeartbeat() {
  std::lock_guard lock(mu_);
  last_heartbeat_ = Now();
}

void DiagnosticsService::RecordWatchdogRestart(std::string at) {
  std::lock_guard lock(mu_);
  watchdog_restart_at_ = std::move(at);
}

Json DiagnosticsService::Collect(const DiagnosticsInputs& inputs) {
  std::vector<std::string> warnings;
  // One reading of the clock serves both the check time and the age of the oldest order.
  Timestamp now = Now();

  Json receipt = Json::array();
  for (const auto& report : inputs.receipt_printers) {
    // The first two statuses warn by themselves. The others need a condition that stops printing,
    // and "unknown" and "busy" do not warn even then.
    if (report.Status == "inaccessible" || report.Status == "paper_near_end" ||
        (report.Status != "unknown" && report.Status != "busy" && report.Condition &&
         StopsPrinting(*report.Condition))) {
      warnings.push_back(fmt::format("Receipt printer {}: {}", report.Device, StatusWords(report.Status)));
    }
    receipt.push_back(ToJson(report));
  }

  std::string queue = options_.photo_queue.empty() ? std::string(kPhotoQueue) : options_.photo_queue;
  PhotoQueueStatus photo = ReadPhotoQueueStatus(queue);
  // When Observe returns true the first reading is dropped for a new one, so the warning and the
  // report describe the same later state.
  if (photo_watch_.Observe(photo)) photo = ReadPhotoQueueStatus(queue);
  // The sentence must not be empty, because its first character is replaced with a capital to open
  // the warning. The branch below runs only without such a sentence, so the photo printer adds at
  // most one warning.
  if (auto stopped = PhotoQueueStoppedSentence(photo)) {
    (*stopped)[0] = 'P';
    warnings.push_back(*stopped);
  } else if (photo.Status == "paused" || photo.Status == "disabled") {
    std::string what = photo.Status == "paused" ? "paused" : "not accepting jobs";
    warnings.push_back(photo.Reason.empty() ? fmt::format("Photo printer {}", what)
                                            : fmt::format("Photo printer {}: {}", what, photo.Reason));
  }

  Json storage;
  std::string dir = options_.state_dir;
  auto space = ReadStorageStatus(dir, options_.low_space_floor);
  // The state directory may not be readable or exist yet; the working directory is then measured
  // instead, while "path" still names the state directory.
  if (!space && dir != ".") space = ReadStorageStatus(".", options_.low_space_floor);
  if (space) {
    storage = Json{{"path", dir},
                   {"freeBytes", space->FreeBytes},
                   {"totalBytes", space->TotalBytes},
                   {"floorBytes", space->FloorBytes},
                   {"low", space->Low}};
    if (space->Low) warnings.push_back(fmt::format("Low disk space: {} free", Megabytes(space->FreeBytes)));
  } else {
    storage = Json{{"path", dir}, {"error", space.error().message}};
  }

  const OrderUploadState& upload = inputs.upload;
  Json uploads;
  uploads["lastUploadAt"] = TimeOrNull(upload.LastUploadTime);
  // Defaults come first so that these keys are present even without an order store or when the
  // count fails.
  uploads["ordersPending"] = 0;
  uploads["oldestPendingAt"] = nullptr;
  uploads["oldestPendingAgeSeconds"] = nullptr;
  if (inputs.orders) {
    // Orders with an ID above the last uploaded one are the pending ones.
    auto pending = inputs.orders->CountOrdersAbove(upload.LastUploadedID);
    if (pending) {
      uploads["ordersPending"] = pending->Count;
      if (pending->OldestCreatedAt) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now.instant - pending->OldestCreatedAt->instant);
        uploads["oldestPendingAt"] = FormatRFC3339Nano(*pending->OldestCreatedAt);
        // An order dated in the future, as after the clock was set back, gets age 0 rather than a
        // negative one.
        uploads["oldestPendingAgeSeconds"] = std::max<std::int64_t>(0, age.count());
        // The warning gives whole minutes, so an overdue age of 3700 seconds reads as 61 minutes.
        if (age >= kUploadOverdue) {
          warnings.push_back(
              fmt::format("{} order(s) not uploaded, the oldest for {} minutes", pending->Count, age.count() / 60));
        }
      }
    } else {
      uploads["error"] = pending.error().message;
    }
  }
  uploads["printReportsQueued"] = inputs.print_reports_queued.value_or(0);

  // The times are copied under the lock and used after it, so the Record methods wait only for the
  // copy.
  std::optional<Timestamp> last_sync, last_heartbeat;
  {
    std::lock_guard lock(mu_);
    last_sync = last_sync_;
    last_heartbeat = last_heartbeat_;
  }
  // The later of the two times wins, so a catalogue sync passed in by the caller counts even when
  // RecordSync was not called in this run.
  if (const auto& catalogue = inputs.last_catalogue_sync; catalogue && !catalogue->IsZero()) {
    if (!last_sync || catalogue->instant > last_sync->instant) last_sync = catalogue;
  }
  uploads["lastSyncAt"] = TimeOrNull(last_sync);
  uploads["lastHeartbeatAt"] = TimeOrNull(last_heartbeat);

  std::string watchdog_restart_at;
  {
    std::lock_guard lock(mu_);
    watchdog_restart_at = watchdog_restart_at_;
  }
  // The stored time is not cleared here, so the warning returns in each report while it is set.
  if (!watchdog_restart_at.empty()) {
    warnings.push_back(
        fmt::format("The program stopped answering and its watchdog restarted it at {}; if this "
                    "happens again, the kiosk needs service",
                    watchdog_restart_at));
  }

  Json body;
  body["checkedAt"] = FormatRFC3339Nano(now);
  body["receiptPrinters"] = std::move(receipt);
  body["photoPrinter"] = ToJson(photo);
  body["storage"] = std::move(storage);
  body["uploads"] = std::move(uploads);
  body["uptimeSeconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  body["version"] = version_;
  body["watchdogRestartAt"] = watchdog_restart_at.empty() ? Json() : Json(watchdog_restart_at);
  // Added once all checks have run, in their order: receipt printers, photo printer, disk,
  // uploads, watchdog.
  body["warnings"] = warnings;
  return body;
}

}  // namespace pexa
