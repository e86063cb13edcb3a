#include "routes/diagnostics.h"

#include "platform/log.h"
#include "services/printer_status.h"

namespace pexa {

void SetupDiagnosticsRoutes(HttpServer& server, Services& services) {
  server.Get("/api/diagnostics", [&services](const HttpRequest&, HttpResponse& res) {
    auto diagnostics = services.diagnostics.load();
    if (!diagnostics) return ReplyError(res, 503, "Diagnostics service not configured");
    ReplyJson(res, 200, diagnostics->Collect(GatherDiagnosticsInputs(services)));
  });
}

std::unique_ptr<PeriodicTask> StartPrinterStatusPoller(Services& services, std::chrono::steady_clock::duration period) {
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAtOnce, [&services] {
    if (auto printers = services.receipt_printers.load()) printers->CheckAllIdle();
  });
  task->Start();
  return task;
}

}  // namespace pexa
