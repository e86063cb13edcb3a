/*
 * Lets a print kiosk find an order by kiosk and order number, print it again and list the order
 * kiosks. A lookup returns an order and its product, the same two records a print request must
 * contain. The lookup's outcome is mapped to an HTTP status here, while its message is passed on
 * as it is. The health service is optional for lookup and listing.
 */
#include "routes/print_kiosk.h"

#include "platform/text.h"
#include "routes/orders.h"
#include "services/order_lookup.h"
#include "services/order_placement.h"
#include "services/printer_status.h"

namespace pexa {
namespace {

// Separate statuses let a client tell a missing order (404) from a failing kiosk (502).
// kNoManifest shares the final 500 with any value outside the enum.
int StatusFor(OrderLookup::Outcome outcome) {
  switch (outcome) {
    case OrderLookup::kFound:
      return 200;
    case OrderLookup::kNotFound:
      return 404;
    case OrderLookup::kKioskFailed:
      return 502;
    case OrderLookup::kUnreachable:
      return 503;
    case OrderLookup::kNoManifest:
      break;
  }
  return 500;
}

void lookupOrder(Services& services, const HttpRequest& req, HttpResponse& res) {
  std::string kiosk_text = req.Query("kiosk");
  std::string order_text = req.Query("order");
  // Absent and empty parameters are refused together, before parsing, so they get a message of
  // their own instead of "invalid kiosk number".
  if (kiosk_text.empty() || order_text.empty()) {
    return ReplyError(res, 400, "kiosk and order query parameters are required");
  }
  auto kiosk_number = ParseDecimal(kiosk_text);
  if (!kiosk_number) return ReplyError(res, 400, "invalid kiosk number");
  auto order_id = ParseDecimal(order_text);
  if (!order_id) return ReplyError(res, 400, "invalid order ID");

  auto health = services.kiosk_health.load();
  OrderLookup found = LookupOrder(*kiosk_number, *order_id, health.get());
  // This outcome carries `adminNotFound` besides the message, so it is answered before the general
  // error path, which sends the message alone.
  if (found.outcome == OrderLookup::kUnreachable) {
    return ReplyJson(res, 503, Json{{"error", found.message}, {"adminNotFound", found.admin_not_found}});
  }
  if (found.outcome != OrderLookup::kFound) return ReplyError(res, StatusFor(found.outcome), found.message);
  OrderedJson body;  // a record: "order" then "product"
  body["order"] = ToJson(found.order);
  body["product"] = ToJson(found.product);
  ReplyJson(res, 200, body);
}

void printOrder(Services& services, const HttpRequest& req, HttpResponse& res) {
  auto request = DecodeJson<PrintOrderRequest>(req.Body());
  // Order and product may be absent from a body that decodes well, so both are checked before they
  // are dereferenced below. The kiosk number is passed on unchecked.
  if (!request || !request->order || !request->product) return ReplyError(res, 400, "invalid request body");
  // Printing never fails the request.
  ReprintOrder(*request->order, *request->product, request->kiosk_number, services.print_status.load().get(),
               services.receipt_printers.load());
  ReplyJson(res, 200, Json{{"success", true}, {"message", "Order printed successfully"}});
}

void listKiosks(Services& services, const HttpRequest&, HttpResponse& res) {
  auto health = services.kiosk_health.load();
  // `health` stays in scope during the call, so the raw pointer taken from it remains valid; it is
  // null when no service is set.
  auto kiosks = ListOrderKiosks(health.get());
  if (!kiosks) return ReplyError(res, 500, "failed to load manifest");
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *kiosks) list.push_back(ToJson(entry));
  ReplyJson(res, 200, list);
}

}  // namespace

void SetupPrintKioskRoutes(HttpServer& server, Services& services) {
  server.Get("/api/lookup-order",
             [&services](const HttpRequest& req, HttpResponse& res) { lookupOrder(services, req, res); });
  server.Post("/api/print-order",
              [&services](const HttpRequest& req, HttpResponse& res) { printOrder(services, req, res); });
  server.Get("/api/kiosks", [&services](const HttpRequest& req, HttpResponse& res) { listKiosks(services, req, res); });
}

}  // namespace pexa
