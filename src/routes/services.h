#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "services/kiosk_health.h"
#include "services/order_upload.h"
#include "services/orders.h"
#include "services/print_status_upload.h"

namespace pexa {

class SyncService;
class RegistrationService;
class HeartbeatService;
class AptUpdateChecker;
class DiagnosticsService;

// The routes layer's references to the services, shared by every handler and background task.
// A reference is swapped atomically; a reader loads it once per request or run and keeps that
// instance until it is done. Areas add their service references here.
struct Services {
  // Made before any start-up step; it opens no file until the first order.
  std::atomic<std::shared_ptr<OrderService>> orders{NewOrderService()};
  // Replaced after enrolment, emptied by a factory reset.
  std::atomic<std::shared_ptr<SyncService>> sync;
  std::atomic<std::shared_ptr<OrderUploadService>> order_upload;
  // Print kiosk: the order kiosks' reachability and the queue of print reports.
  std::atomic<std::shared_ptr<KioskHealthService>> kiosk_health;
  std::atomic<std::shared_ptr<PrintStatusUploadService>> print_status;

  // Fleet administration. Registration is emptied by a factory reset; heartbeat is replaced after
  // enrolment (which rebuilds it with the version kept here at start-up); the update checker stays
  // empty in a development build.
  std::atomic<std::shared_ptr<RegistrationService>> registration;
  std::atomic<std::shared_ptr<HeartbeatService>> heartbeat;
  std::atomic<std::shared_ptr<AptUpdateChecker>> updater;
  std::string heartbeat_version;  // written once by InitHeartbeatService, before any task starts

  // The status screen: receipt-printer answers and the kiosk's vital signs; built once at start.
  std::atomic<std::shared_ptr<DiagnosticsService>> diagnostics;
};

}  // namespace pexa
