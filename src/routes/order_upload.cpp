#include "routes/order_upload.h"

#include "platform/log.h"
#include "services/config.h"

namespace pexa {
namespace {

constexpr const char* kOrderUploadNotConfigured = "Order upload service not configured";

}  // namespace

void SetupOrderUploadRoutes(HttpServer& server, Services& services) {
  server.Post("/api/orders/upload", [&services](const HttpRequest&, HttpResponse& res) {
    auto uploader = services.order_upload.load();
    if (!uploader) return ReplyError(res, 503, kOrderUploadNotConfigured);
    auto reply = uploader->UploadPendingOrders();
    if (!reply) return ReplyJson(res, 500, Json{{"success", false}, {"error", reply.error().message}});
    ReplyJson(res, 200, Json{{"success", true}, {"received", reply->Received}, {"duplicates", reply->Duplicates}});
  });
  server.Get("/api/orders/upload/status", [&services](const HttpRequest&, HttpResponse& res) {
    auto uploader = services.order_upload.load();
    if (!uploader) return ReplyError(res, 503, kOrderUploadNotConfigured);
    // The record's own key order, "lastUploadedId" first.
    ReplyJson(res, 200, ToJson(uploader->GetState()));
  });
}

void RunOrderUploader(Services& services) {
  auto uploader = services.order_upload.load();
  if (!uploader) return;
  auto reply = uploader->UploadPendingOrders();
  if (!reply) {
    Logf("Order uploader: {}", reply.error().message);
    return;
  }
  if (reply->Received > 0) {
    Logf("Order uploader: uploaded {} orders ({} duplicates)", reply->Received, reply->Duplicates);
  }
}

std::unique_ptr<PeriodicTask> startOrderUploader(Services& services, std::chrono::steady_clock::duration period) {
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAfterOnePeriod,
                                             [&services] { RunOrderUploader(services); });
  task->Start();
  LogLine("Order uploader: started (every 5 minutes)");
  return task;
}

}  // namespace pexa
