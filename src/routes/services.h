#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "services/config.h"
#include "services/kiosk_health.h"
#include "services/order_upload.h"
#include "services/orders.h"
#include "services/print_status_upload.h"

namespace pexa {

class SyncService;
struct SyncResult;
class RegistrationService;
class HeartbeatService;
class AptUpdateChecker;
class DiagnosticsService;
class OperatorAccessService;
class PrinterStatusService;
struct DiagnosticsInputs;

// The routes layer's references to the services, shared by every handler and background task.
// A reference is swapped atomically; a reader loads it once per request or run and keeps that
// instance until it is done. Which services exist, which enrolment rebuilds and which a factory
// reset empties is decided only in this file and routes/services.cpp: a new field goes into the
// builders below and into the enrolment test's table.
struct Services {
  // Made before any start-up step; it opens no file until the first order.
  std::atomic<std::shared_ptr<OrderService>> orders{NewOrderService()};
  // Replaced after enrolment, emptied by a factory reset.
  std::atomic<std::shared_ptr<SyncService>> sync;
  // Replaced after enrolment.
  std::atomic<std::shared_ptr<OrderUploadService>> order_upload;
  // Print kiosk: the order kiosks' reachability (no credentials), and the queue of print reports
  // (replaced after enrolment).
  std::atomic<std::shared_ptr<KioskHealthService>> kiosk_health;
  std::atomic<std::shared_ptr<PrintStatusUploadService>> print_status;

  // Fleet administration. Registration is emptied by a factory reset; heartbeat is replaced after
  // enrolment (which rebuilds it with the version kept here at start-up); the update checker stays
  // empty in a development build.
  std::atomic<std::shared_ptr<RegistrationService>> registration;
  std::atomic<std::shared_ptr<HeartbeatService>> heartbeat;
  std::atomic<std::shared_ptr<AptUpdateChecker>> updater;
  std::string heartbeat_version;  // written once by InitHeartbeatService, before any task starts

  // The receipt printers' last status answers, shared by the order handlers (the check after a
  // receipt), the idle poller and the status screen; holds no key, built once at start.
  std::atomic<std::shared_ptr<PrinterStatusService>> receipt_printers;
  // The status screen's report of the kiosk's vital signs; holds no key, built once at start.
  std::atomic<std::shared_ptr<DiagnosticsService>> diagnostics;

  // The PIN step in front of the setup screen; holds a hash file's path, no key; built once.
  std::atomic<std::shared_ptr<OperatorAccessService>> operator_access;
};

// Start-up builders, in the order the program calls them.

// Builds the sync service from the configuration or the environment; repairs a catalogue swap a
// crash cut short before anything reads the catalogue. Prints nothing and cannot fail.
void InitSyncService(Services& services);
// Builds the registration service on PEXA_ADMIN_URL or the built-in default; prints nothing.
void InitRegistrationService(Services& services);
// Builds the upload service from the configuration or the environment.
void InitOrderUploadService(Services& services);
// Keeps the version for later rebuilds and builds the heartbeat service from the configuration
// (when it holds a key) or the environment. Prints "Heartbeat service initialized".
void InitHeartbeatService(Services& services, const std::string& version);
// Builds the reachability service with no results yet.
void InitKioskHealthService(Services& services);
// Builds the print status service from the configuration or the environment.
void InitPrintStatusService(Services& services);
// No checker in a development build ("dev"); prints which it is.
void InitUpdateChecker(Services& services, const std::string& version);
// The receipt printers' status service, with no answers yet.
void InitPrinterStatusService(Services& services);
// The status screen's service (start time, version). Prints "Diagnostics service initialized".
void InitDiagnosticsService(Services& services, const std::string& version);
// What the status screen's report takes from the other services, each asked through its owner:
// the receipt printers' answers, the orders, the upload's state, the last sync that brought a
// new catalogue and the queue of print reports.
DiagnosticsInputs GatherDiagnosticsInputs(Services& services);

// The status report remembers the last successful exchanges with the admin service: a sync
// (also one that brought no new catalogue) and a heartbeat.
void NoteSyncResult(Services& services, const SyncResult& result);
void NoteHeartbeat(Services& services);

// The operator PIN's checker on the root-owned hash file (PEXA_OPERATOR_PIN_FILE, a development
// aid, names another), with its record of wrong PINs in the working directory. Prints whether a
// PIN is set.
void InitOperatorAccessService(Services& services);

// After enrolment: a new sync service on the record's credentials.
void reinitializeSyncService(Services& services, const KioskConfig& config);
// After enrolment: a new heartbeat service with the record's key, the same version; prints nothing.
void reinitializeHeartbeatService(Services& services, const KioskConfig& config);
// After enrolment every admin-facing part takes the new credentials at once: sync and heartbeat,
// and the order upload and print status services too, so a kiosk enrolled through its screen
// uploads and reports without waiting for a restart.
void ReinitializeAdminServices(Services& services, const KioskConfig& config);

// After a factory reset: the sync and registration references are emptied.
void ClearAfterReset(Services& services);

}  // namespace pexa
