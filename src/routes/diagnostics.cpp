#include "routes/diagnostics.h"

#include "platform/log.h"
#include "services/print_status_upload.h"
#include "services/printer_linux.h"

namespace pexa {

void SetupDiagnosticsRoutes(HttpServer& server, Services& services) {
  server.Get("/api/diagnostics", [&services](const HttpRequest&, HttpResponse& res) {
    auto diagnostics = services.diagnostics.load();
    if (!diagnostics) return ReplyError(res, 503, "Diagnostics service not configured");
    DiagnosticsInputs inputs;
    inputs.orders = services.orders.load();
    if (auto queue = services.print_status.load()) inputs.print_reports_queued = queue->GetPendingCount();
    ReplyJson(res, 200, diagnostics->Collect(inputs));
  });
}

std::unique_ptr<PeriodicTask> StartPrinterStatusPoller(Services& services, std::chrono::steady_clock::duration period) {
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAtOnce, [&services] {
    auto diagnostics = services.diagnostics.load();
    if (!diagnostics) return;
    for (const auto& device : ReceiptPrintersToAsk()) (void)diagnostics->printers().CheckIdle(device);
    diagnostics->WatchPhotoQueue();
  });
  task->Start();
  return task;
}

}  // namespace pexa
