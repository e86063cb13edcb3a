/*
 * Runs the kiosk's recurring work. Each start function hands a lambda to Started, which creates
 * and starts a PeriodicTask and gives its ownership to the caller. The lambdas capture Services by
 * reference, so that struct must outlive the tasks. A run loads its service into a local
 * shared_ptr, which keeps the instance alive even if enrolment or a reset swaps the reference
 * meanwhile.
 */
#include "routes/tasks.h"

#include "platform/log.h"
#include "services/diagnostics.h"
#include "services/heartbeat.h"
#include "services/printer_status.h"
#include "services/sync.h"

namespace pexa {
namespace {

std::unique_ptr<PeriodicTask> Started(std::chrono::steady_clock::duration period, PeriodicTask::FirstRun first,
                                      std::function<void()> run) {
  auto task = std::make_unique<PeriodicTask>(period, first, std::move(run));
  task->Start();
  return task;
}

}  // namespace

void runStartupSync(Services& services) {
  LogLine("Running startup sync...");
  auto sync = services.sync.load();
  if (!sync) return;
  SyncResult result = sync->Sync();
  NoteSyncResult(services, result);
  // A failed sync is logged and ends only this function, so start-up goes on with the catalogue
  // already on disk.
  if (result.Err) {
    Logf("Startup sync failed: {}", result.Err->message);
    LogLine("Continuing with cached manifest...");
    return;
  }
  Logf("Startup sync completed: {} assets total, {} updated", result.AssetsTotal, result.AssetsUpdated);
}

void RunOrderUploader(Services& services) {
  auto uploader = services.order_upload.load();
  if (!uploader) return;
  auto reply = uploader->UploadPendingOrders();
  if (!reply) {
    Logf("Order uploader: {}", reply.error().message);
    return;
  }
  // Idle runs stay silent: a reply with Received 0 logs nothing, while 3 received with 1 duplicate
  // logs "uploaded 3 orders (1 duplicates)".
  if (reply->Received > 0) {
    Logf("Order uploader: uploaded {} orders ({} duplicates)", reply->Received, reply->Duplicates);
  }
}

std::unique_ptr<PeriodicTask> startOrderUploader(Services& services, std::chrono::steady_clock::duration period) {
  auto task = Started(period, PeriodicTask::FirstRun::kAfterOnePeriod, [&services] { RunOrderUploader(services); });
  // The interval in this text is fixed and does not follow the period argument, so a change to
  // kOrderUploadPeriod needs a change here too; the other start messages work the same way.
  LogLine("Order uploader: started (every 5 minutes)");
  return task;
}

void SendHeartbeatNow(Services& services) {
  auto heartbeat = services.heartbeat.load();
  if (!heartbeat) return;
  // Only a successful beat reaches the diagnostics record; after a failure the time of the last
  // good one stands.
  if (auto st = heartbeat->SendHeartbeat(); !st) {
    Logf("Heartbeat: {}", st.error().message);
  } else {
    NoteHeartbeat(services);
  }
}

std::unique_ptr<PeriodicTask> startHeartbeat(Services& services, std::chrono::steady_clock::duration period) {
  auto task = Started(period, PeriodicTask::FirstRun::kAtOnce, [&services] { SendHeartbeatNow(services); });
  LogLine("Heartbeat: started (every 1 minute)");
  return task;
}

std::unique_ptr<PeriodicTask> startPeriodicSync(Services& services, std::chrono::steady_clock::duration period) {
  LogLine("Periodic sync: started (every 5 minutes)");
  return Started(period, PeriodicTask::FirstRun::kAfterOnePeriod, [&services] {
    auto sync = services.sync.load();
    if (!sync) return;
    // The result goes on unchecked because NoteSyncResult ignores failures. The order-kiosk
    // refresh then runs whatever the sync's outcome, on the same service instance, and its own
    // result is dropped.
    NoteSyncResult(services, sync->Sync());
    (void)sync->SyncOrderKiosks();
  });
}

void RunPrintStatusFlusher(Services& services) {
  auto service = services.print_status.load();
  if (!service) return;
  FlushResult result = service->FlushQueue();
  // A run in which every report failed is logged as well, for example "sent 0, failed 2"; only a
  // run with both counts at zero is silent.
  if (result.Sent > 0 || result.Failed > 0) {
    Logf("Print status flusher: sent {}, failed {}", result.Sent, result.Failed);
  }
}

std::unique_ptr<PeriodicTask> startPrintStatusFlusher(Services& services, std::chrono::steady_clock::duration period) {
  auto task =
      Started(period, PeriodicTask::FirstRun::kAfterOnePeriod, [&services] { RunPrintStatusFlusher(services); });
  LogLine("Print status flusher: started (every 2 minutes)");
  return task;
}

std::unique_ptr<PeriodicTask> startKioskHealthChecker(Services& services, std::chrono::steady_clock::duration period) {
  auto task = Started(period, PeriodicTask::FirstRun::kAtOnce, [&services] {
    if (auto health = services.kiosk_health.load()) health->CheckAll();
  });
  LogLine("Kiosk health checker: started (every 30 seconds)");
  return task;
}

std::unique_ptr<PeriodicTask> StartPrinterStatusPoller(Services& services, std::chrono::steady_clock::duration period) {
  return Started(period, PeriodicTask::FirstRun::kAtOnce, [&services] {
    // The two checks are independent: without a printer service the photo queue is still watched,
    // and the other way round. They run in this order within one task, so a slow round of printer
    // checks delays the queue check.
    if (auto printers = services.receipt_printers.load()) printers->CheckAllIdle();
    if (auto diagnostics = services.diagnostics.load()) diagnostics->WatchPhotoQueue();
  });
}

}  // namespace pexa
