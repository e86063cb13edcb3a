/*
 * Starts an upload of the pending orders on request and reports the upload record. Both handlers
 * load the uploader per request, so one set later is used without registering the routes again.
 */
#include "routes/order_upload.h"

#include "services/config.h"

namespace pexa {
namespace {

constexpr const char* kUploadNotConfigured = "Order upload service not configured";

}  // namespace

void SetupOrderUploadRoutes(HttpServer& server, Services& services) {
  server.Post("/api/orders/upload", [&services](const HttpRequest&, HttpResponse& res) {
    auto uploader = services.order_upload.load();
    if (!uploader) return ReplyError(res, 503, kUploadNotConfigured);
    auto reply = uploader->UploadPendingOrders();
    // The upload runs within the request, so this reply reports its outcome; a failure keeps the
    // `success` key of a good reply.
    if (!reply) return ReplyJson(res, 500, Json{{"success", false}, {"error", reply.error().message}});
    ReplyJson(res, 200, Json{{"success", true}, {"received", reply->Received}, {"duplicates", reply->Duplicates}});
  });
  server.Get("/api/orders/upload/status", [&services](const HttpRequest&, HttpResponse& res) {
    auto uploader = services.order_upload.load();
    if (!uploader) return ReplyError(res, 503, kUploadNotConfigured);
    // The record's own key order, "lastUploadedId" first.
    ReplyJson(res, 200, ToJson(uploader->GetState()));
  });
}

}  // namespace pexa
