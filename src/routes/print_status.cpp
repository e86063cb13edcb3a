#include "routes/print_status.h"

#include "platform/log.h"
#include "services/config.h"

namespace pexa {
namespace {

constexpr const char* kPrintStatusNotConfigured = "Print status service not configured";

}  // namespace

void SetupPrintStatusRoutes(HttpServer& server, Services& services) {
  server.Post("/api/print-status/flush", [&services](const HttpRequest&, HttpResponse& res) {
    auto service = services.print_status.load();
    if (!service) return ReplyError(res, 503, kPrintStatusNotConfigured);
    FlushResult result = service->FlushQueue();
    ReplyJson(res, 200, Json{{"success", true}, {"sent", result.Sent}, {"failed", result.Failed}});
  });
  server.Get("/api/print-status/queue", [&services](const HttpRequest&, HttpResponse& res) {
    auto service = services.print_status.load();
    if (!service) return ReplyError(res, 503, kPrintStatusNotConfigured);
    ReplyJson(res, 200, Json{{"pending", service->GetPendingCount()}});
  });
}

void RunPrintStatusFlusher(Services& services) {
  auto service = services.print_status.load();
  if (!service) return;
  FlushResult result = service->FlushQueue();
  if (result.Sent > 0 || result.Failed > 0) {
    Logf("Print status flusher: sent {}, failed {}", result.Sent, result.Failed);
  }
}

std::unique_ptr<PeriodicTask> startPrintStatusFlusher(Services& services, std::chrono::steady_clock::duration period) {
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAfterOnePeriod,
                                             [&services] { RunPrintStatusFlusher(services); });
  task->Start();
  LogLine("Print status flusher: started (every 2 minutes)");
  return task;
}

}  // namespace pexa
