/*
 * Gives access to the print status service's queue: one route flushes it within the request, the
 * other counts what is pending. Both reply 503 while no service is set.
 */
#include "routes/print_status.h"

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
    // `success` says that the flush ran; entries that could not be sent show up in `failed`, not
    // as an error status.
    ReplyJson(res, 200, Json{{"success", true}, {"sent", result.Sent}, {"failed", result.Failed}});
  });
  server.Get("/api/print-status/queue", [&services](const HttpRequest&, HttpResponse& res) {
    auto service = services.print_status.load();
    if (!service) return ReplyError(res, 503, kPrintStatusNotConfigured);
    ReplyJson(res, 200, Json{{"pending", service->GetPendingCount()}});
  });
}

}  // namespace pexa
