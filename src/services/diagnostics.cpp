#include "services/diagnostics.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <sys/statvfs.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "services/order_upload.h"
#include "services/photo_printer.h"
#include "services/printer_linux.h"
#include "services/sync.h"

namespace pexa {
namespace {

std::vector<std::string_view> Lines(std::string_view text) { return Split(text, '\n'); }

struct LpstatRun {
  bool ok = false;
  std::string output;
};

LpstatRun Lpstat(std::vector<std::string> args) {
  ProcessOptions options;
  options.combine_output = true;
  options.env["LC_ALL"] = "C";
  args.insert(args.begin(), "lpstat");
  std::string output;
  auto result = RunProcess(args, options, &output);
  if (!result) return {false, output};
  return {true, result->output};
}

// The tab-indented lines after the state line, up to the long listing's first field: the
// spooler's message about the state ("media-empty: load paper", "closed for service").
std::string StateMessage(const std::vector<std::string_view>& lines) {
  std::string message;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line.front() != '\t' || line.starts_with("\tForm mounted:")) break;
    std::string_view text = Trim(line);
    if (text.empty()) continue;
    if (!message.empty()) message += "; ";
    message += text;
  }
  return message;
}

// Job numbers of "<queue>-<n> user size date" lines.
std::vector<long> JobNumbers(std::string_view output, std::string_view queue) {
  std::vector<long> jobs;
  std::string prefix = std::string(queue) + "-";
  for (auto line : Lines(output)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    long n = 0;
    bool digits = false;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      n = n * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
      digits = true;
    }
    if (digits) jobs.push_back(n);
  }
  return jobs;
}

Json TimeOrNull(const std::optional<Timestamp>& t) {
  if (!t || t->IsZero()) return nullptr;
  return FormatRFC3339Nano(*t);
}

std::string Megabytes(std::uint64_t bytes) { return fmt::format("{} MB", bytes / (1024 * 1024)); }

}  // namespace

PhotoQueueStatus ReadPhotoQueueStatus(std::string_view queue) {
  PhotoQueueStatus status;
  status.Queue = std::string(queue);
  if (!LookPath("lpstat")) {
    status.Status = "none";
    status.Reason = "the CUPS tools are not installed";
    return status;
  }
  LpstatRun printer = Lpstat({"-l", "-p", status.Queue});
  auto lines = Lines(printer.output);
  std::string state_line = "printer " + status.Queue + " ";
  if (!printer.ok || lines.empty() || !lines.front().starts_with(state_line)) {
    std::string_view said = lines.empty() ? std::string_view() : Trim(lines.front());
    if (said.find("Invalid destination") != std::string_view::npos ||
        said.find("does not exist") != std::string_view::npos) {
      status.Status = "none";
      status.Reason = "no photo printer queue";
    } else {
      status.Status = "unknown";
      status.Reason = said.empty() ? "lpstat gave no answer" : std::string(said);
    }
    return status;
  }
  std::string_view head = lines.front().substr(state_line.size());
  bool stopped = head.starts_with("disabled");
  bool printing = head.starts_with("now printing");
  long printing_job = -1;
  if (printing) {
    auto jobs = JobNumbers(head.substr(std::string_view("now printing ").size()), status.Queue);
    if (!jobs.empty()) printing_job = jobs.front();
  }
  status.Reason = StateMessage(lines);
  for (auto line : lines) {
    if (!line.starts_with("\tAlerts:")) continue;
    for (auto word : Fields(line.substr(std::string_view("\tAlerts:").size()))) {
      if (word != "none") status.Alerts.emplace_back(word);
    }
  }

  LpstatRun accepting = Lpstat({"-a", status.Queue});
  auto accept_lines = Lines(accepting.output);
  status.Accepting = accepting.ok && !accept_lines.empty() &&
                     accept_lines.front().find(" not accepting") == std::string_view::npos &&
                     accept_lines.front().find(" accepting") != std::string_view::npos;
  if (!status.Accepting) {
    std::string why = StateMessage(accept_lines);
    if (!why.empty() && why != status.Reason) status.Reason = status.Reason.empty() ? why : status.Reason + "; " + why;
  }
  status.Status = !status.Accepting ? "disabled" : stopped ? "paused" : printing ? "printing" : "idle";

  auto active = JobNumbers(Lpstat({"-o", status.Queue}).output, status.Queue);
  auto done = JobNumbers(Lpstat({"-W", "completed", "-o", status.Queue}).output, status.Queue);
  status.JobsWaiting = static_cast<int>(active.size());
  long last = -1;
  for (long n : active) last = std::max(last, n);
  for (long n : done) last = std::max(last, n);
  if (last >= 0) {
    status.LastJobID = fmt::format("{}-{}", status.Queue, last);
    bool is_active = std::find(active.begin(), active.end(), last) != active.end();
    status.LastJobState = !is_active ? "finished" : last == printing_job ? "printing" : "waiting";
  }
  return status;
}

Json ToJson(const PhotoQueueStatus& s) {
  Json j;
  j["queue"] = s.Queue;
  j["status"] = s.Status;
  j["reason"] = s.Reason;
  j["alerts"] = s.Alerts;
  j["accepting"] = s.Accepting;
  j["jobsWaiting"] = s.JobsWaiting;
  j["lastJob"] = s.LastJobID.empty() ? Json() : Json{{"id", s.LastJobID}, {"state", s.LastJobState}};
  return j;
}

Result<StorageStatus> ReadStorageStatus(const std::string& path, std::uint64_t floor) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return PathError("statvfs", path, errno);
  StorageStatus s;
  s.Path = path;
  s.FreeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  s.TotalBytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  s.FloorBytes = floor;
  s.Low = s.FreeBytes < floor;
  return s;
}

DiagnosticsService::DiagnosticsService(std::string version, std::shared_ptr<PrinterStatusService> printers,
                                       Options options)
    : version_(std::move(version)),
      printers_(printers ? std::move(printers) : std::make_shared<PrinterStatusService>()),
      options_(std::move(options)),
      started_(std::chrono::steady_clock::now()) {}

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
  Timestamp now = Now();

  Json receipt = Json::array();
  for (const auto& printer : DetectPrinters(DeviceRoot())) {
    if (printer.Type != "thermal") continue;
    ReceiptPrinterReport report;
    if (printer.Status != "ready") {
      report.Device = printer.Name;
      report.Status = "inaccessible";
      report.Detail = "the kiosk may not write to the device";
      report.CheckedAt = now;
    } else {
      report = printers_->Check(printer.Name);
    }
    if (report.Status == "inaccessible" || report.Status == "paper_near_end" ||
        (report.Status != "unknown" && report.Status != "busy" && report.Condition &&
         StopsPrinting(*report.Condition))) {
      warnings.push_back(fmt::format("Receipt printer {}: {}", printer.Name, StatusWords(report.Status)));
    }
    receipt.push_back(ToJson(report));
  }

  std::string queue = options_.photo_queue.empty() ? std::string(kPhotoQueue) : options_.photo_queue;
  PhotoQueueStatus photo = ReadPhotoQueueStatus(queue);
  if (photo.Status == "paused" || photo.Status == "disabled") {
    std::string what = photo.Status == "paused" ? "paused" : "not accepting jobs";
    warnings.push_back(photo.Reason.empty() ? fmt::format("Photo printer {}", what)
                                            : fmt::format("Photo printer {}: {}", what, photo.Reason));
  }

  Json storage;
  std::string dir = options_.state_dir;
  auto space = ReadStorageStatus(dir, options_.low_space_floor);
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

  OrderUploadState upload;
  if (auto text = ReadFile(JoinPath(options_.state_dir, "order-upload-state.json"))) {
    upload = ReadOrderUploadState(*text);
  }
  Json uploads;
  uploads["lastUploadAt"] = TimeOrNull(upload.LastUploadTime);
  uploads["ordersPending"] = 0;
  uploads["oldestPendingAt"] = nullptr;
  uploads["oldestPendingAgeSeconds"] = nullptr;
  if (inputs.orders) {
    auto pending = inputs.orders->CountOrdersAbove(upload.LastUploadedID);
    if (pending) {
      uploads["ordersPending"] = pending->Count;
      if (pending->OldestCreatedAt) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now.instant - pending->OldestCreatedAt->instant);
        uploads["oldestPendingAt"] = FormatRFC3339Nano(*pending->OldestCreatedAt);
        uploads["oldestPendingAgeSeconds"] = std::max<std::int64_t>(0, age.count());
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

  std::optional<Timestamp> last_sync, last_heartbeat;
  {
    std::lock_guard lock(mu_);
    last_sync = last_sync_;
    last_heartbeat = last_heartbeat_;
  }
  // A sync that brought a new catalogue is in the state file, also from before this start.
  if (auto text = ReadFile(JoinPath(options_.state_dir, "sync-state.json"))) {
    if (auto state = DecodeJson<SyncState>(*text); state && !state->LastSyncTime.IsZero()) {
      if (!last_sync || state->LastSyncTime.instant > last_sync->instant) last_sync = state->LastSyncTime;
    }
  }
  uploads["lastSyncAt"] = TimeOrNull(last_sync);
  uploads["lastHeartbeatAt"] = TimeOrNull(last_heartbeat);

  std::string watchdog_restart_at;
  {
    std::lock_guard lock(mu_);
    watchdog_restart_at = watchdog_restart_at_;
  }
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
  body["warnings"] = warnings;
  return body;
}

}  // namespace pexa
