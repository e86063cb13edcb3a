/*
 * Builds services and publishes them in the Services struct, where handlers and background tasks
 * load them. The Init functions fill references at start-up, the reinitialize functions store
 * replacements built from a given KioskConfig, and ClearAfterReset empties two references. A store
 * swaps only the pointer, so a reader that loaded the old shared_ptr finishes on that instance.
 * InitHeartbeatService has to run before any heartbeat rebuild, which reuses the version it keeps.
 */
#include "routes/services.h"

#include "platform/log.h"
#include "platform/process.h"
#include "services/diagnostics.h"
#include "services/heartbeat.h"
#include "services/operator_access.h"
#include "services/printer_status.h"
#include "services/registration.h"
#include "services/sync.h"
#include "services/updater.h"

namespace pexa {

void InitSyncService(Services& services) { services.sync.store(NewSyncService(ResolveSyncSettings())); }

void InitRegistrationService(Services& services) {
  services.registration.store(NewRegistrationService(ResolveRegistrationSettings().BaseURL));
}

void InitOrderUploadService(Services& services) {
  SyncConfig settings = ResolveOrderUploadSettings();
  services.order_upload.store(NewOrderUploadService(settings.BaseURL, settings.APIKey, settings.SiteID));
  LogLine("Order upload service initialized");
}

void InitHeartbeatService(Services& services, const std::string& version) {
  services.heartbeat_version = version;
  services.heartbeat.store(NewHeartbeatService(ResolveHeartbeatSettings(), version));
  LogLine("Heartbeat service initialized");
}

void InitKioskHealthService(Services& services) {
  services.kiosk_health.store(NewKioskHealthService());
  LogLine("Kiosk health service initialized");
}

void InitPrintStatusService(Services& services) {
  SyncConfig settings = ResolvePrintStatusSettings();
  services.print_status.store(NewPrintStatusUploadService(settings.BaseURL, settings.APIKey));
  LogLine("Print status service initialized");
}

void InitUpdateChecker(Services& services, const std::string& version) {
  // A development build returns with the reference still empty, so the check and apply routes
  // answer 503 and the pending route reports no update.
  if (version == "dev") {
    LogLine("Updater: dev build, skipping");
    return;
  }
  services.updater.store(NewAptUpdateChecker(version));
  Logf("Updater: ready (current version: {})", version);
}

void InitPrinterStatusService(Services& services) {
  services.receipt_printers.store(std::make_shared<PrinterStatusService>());
}

void InitDiagnosticsService(Services& services, const std::string& version) {
  services.diagnostics.store(std::make_shared<DiagnosticsService>(version, DiagnosticsService::Options{}));
  LogLine("Diagnostics service initialized");
}

DiagnosticsInputs GatherDiagnosticsInputs(Services& services) {
  DiagnosticsInputs inputs;
  // An empty reference leaves its part of the inputs as constructed, so a report can be gathered
  // while some services are absent; only the orders pointer is passed on untested.
  if (auto printers = services.receipt_printers.load()) inputs.receipt_printers = printers->CheckAll();
  inputs.orders = services.orders.load();
  if (auto upload = services.order_upload.load()) inputs.upload = upload->GetState();
  if (auto sync = services.sync.load()) {
    // The time is copied only when a sync state could be loaded; otherwise the field keeps its
    // initial value.
    if (auto state = sync->LoadSyncState()) inputs.last_catalogue_sync = state->LastSyncTime;
  }
  if (auto queue = services.print_status.load()) inputs.print_reports_queued = queue->GetPendingCount();
  return inputs;
}

void NoteSyncResult(Services& services, const SyncResult& result) {
  // A failed sync leaves the last recorded success standing, so callers pass their result on
  // without checking it first.
  if (!result.Success) return;
  if (auto diagnostics = services.diagnostics.load()) diagnostics->RecordSync();
}

void NoteHeartbeat(Services& services) {
  if (auto diagnostics = services.diagnostics.load()) diagnostics->RecordHeartbeat();
}

void InitOperatorAccessService(Services& services) {
  std::string pin_file = EnvOrEmpty("PEXA_OPERATOR_PIN_FILE");
  if (pin_file.empty()) pin_file = kOperatorPinFile;
  auto access = std::make_shared<OperatorAccessService>(pin_file, std::string(kOperatorLockoutFile));
  // The state read here only picks the log line. The service is stored in all three cases, so an
  // unusable PIN file still leaves a service in place.
  switch (ReadOperatorPinFile(pin_file).state) {
    case PinFile::kNone:
      LogLine("Operator access: no PIN set, the setup screen opens without one");
      break;
    case PinFile::kSet:
      LogLine("Operator access: PIN set");
      break;
    case PinFile::kUnreadable:
      Logf("Operator access: {} cannot be used; the setup screen stays closed", pin_file);
      break;
  }
  services.operator_access.store(std::move(access));
}

void reinitializeSyncService(Services& services, const KioskConfig& config) {
  services.sync.store(NewSyncService(ResolveSyncSettingsFrom(config)));
}

void reinitializeHeartbeatService(Services& services, const KioskConfig& config) {
  services.heartbeat.store(NewHeartbeatService(ResolveHeartbeatSettingsFrom(config), services.heartbeat_version));
}

// The four references are swapped one after another, so a task running in between can load the new
// sync service and still the old upload service; its next run picks up the new one.
void ReinitializeAdminServices(Services& services, const KioskConfig& config) {
  reinitializeSyncService(services, config);
  reinitializeHeartbeatService(services, config);
  // The upload and print status services use the same key and admin URL as the heartbeat.
  SyncConfig settings = ResolveHeartbeatSettingsFrom(config);
  services.order_upload.store(NewOrderUploadService(settings.BaseURL, settings.APIKey, ""));
  services.print_status.store(NewPrintStatusUploadService(settings.BaseURL, settings.APIKey));
}

void ClearAfterReset(Services& services) {
  // Work already holding the old sync service runs to its end; later loads get null, which the
  // sync routes answer with 503 and the periodic sync skips.
  services.sync.store(nullptr);
  services.registration.store(nullptr);
}

}  // namespace pexa
