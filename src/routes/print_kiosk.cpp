#include "routes/print_kiosk.h"

#include "platform/log.h"
#include "routes/orders.h"
#include "services/diagnostics.h"
#include "services/order_lookup.h"
#include "services/order_placement.h"
#include "services/photo_printer.h"
#include "services/printer_linux.h"
#include "services/receipt.h"
#include "services/thermal_printer.h"

namespace pexa {
namespace {

void ReplyFound(HttpResponse& res, const Manifest& manifest, const Order& order) {
  OrderedJson body;  // a record: "order" then "product"
  body["order"] = ToJson(order);
  body["product"] = ToJson(getProductFromManifest(manifest, order.ProductID));
  ReplyJson(res, 200, body);
}

void lookupOrder(Services& services, const HttpRequest& req, HttpResponse& res) {
  std::string kiosk_text = req.Query("kiosk");
  std::string order_text = req.Query("order");
  if (kiosk_text.empty() || order_text.empty()) {
    return ReplyError(res, 400, "kiosk and order query parameters are required");
  }
  auto kiosk_number = parseOrderID(kiosk_text);
  if (!kiosk_number) return ReplyError(res, 400, "invalid kiosk number");
  auto order_id = parseOrderID(order_text);
  if (!order_id) return ReplyError(res, 400, "invalid order ID");

  auto manifest = GetManifest();
  if (!manifest) return ReplyError(res, 500, "failed to load manifest");

  if (*kiosk_number == 0) {
    auto order = lookupOrderFromAdmin(0, *order_id);
    if (!order) return ReplyError(res, 404, "order not found: " + order.error().message);
    return ReplyFound(res, *manifest, *order);
  }

  const OrderKiosk* kiosk = nullptr;
  for (const auto& k : manifest->OrderKiosks) {
    if (k.KioskNumber == *kiosk_number) {
      kiosk = &k;
      break;
    }
  }
  if (kiosk == nullptr || kiosk->Address.empty()) {
    return ReplyError(res, 404, fmt::format("kiosk {} not found", *kiosk_number));
  }

  auto health = services.kiosk_health.load();
  bool reachable = health && health->IsKioskReachable(*kiosk_number);
  if (reachable) {
    auto direct = fetchOrderFromKiosk(kiosk->Address, *order_id);
    if (direct.outcome == KioskOrderReply::kFound) return ReplyFound(res, *manifest, direct.order);
    if (direct.outcome == KioskOrderReply::kNotFound) return ReplyError(res, 404, "order not found on kiosk");
    Logf("Order lookup: direct request to kiosk {} failed, trying admin fallback", *kiosk_number);
  }

  auto order = lookupOrderFromAdmin(*kiosk_number, *order_id);
  if (order) return ReplyFound(res, *manifest, *order);
  if (reachable) return ReplyError(res, 502, "failed to contact order kiosk");
  ReplyError(res, 503,
             fmt::format("kiosk {} is unreachable and admin lookup failed: {}", *kiosk_number, order.error().message));
}

void printOrder(Services& services, const HttpRequest& req, HttpResponse& res) {
  auto request = DecodeJson<PrintOrderRequest>(req.body());
  if (!request || !request->order || !request->product) return ReplyError(res, 400, "invalid request body");
  const Order& order = *request->order;
  const ProductForReceipt& product = *request->product;

  // The request's product, not this kiosk's catalogue view, goes on paper. Printing never fails the
  // request; no printer, or one that does not open, just means no receipt.
  OrderPrinters printers{
      .receipt = [&product, &services](const Order& o, std::int64_t kiosk_number) -> Status {
        auto printer = GetThermalPrinter(DeviceRoot());
        if (!printer) return Ok();
        std::string barcode_type, collection_message, receipt_logo;
        if (auto manifest = GetManifest()) {
          barcode_type = manifest->BarcodeType;
          collection_message = manifest->CollectionMessage;
          receipt_logo = manifest->ReceiptLogo;
        }
        auto device = NewThermalPrinter(printer->Name);
        if (!device) return Ok();
        if (auto st = PrintReceipt(*device, o, product, kiosk_number, barcode_type, collection_message, receipt_logo);
            !st) {
          Logf("Info: Failed to print receipt - {}", st.error().message);
        }
        (void)device->Close();
        if (auto diagnostics = services.diagnostics.load()) diagnostics->printers().StartCheckAfterReceipt(o.ID);
        return Ok();
      },
      .photo = [&product](const Order& o) { return PrintOrderPhotoWithProduct(o, product); },
  };
  PrintOrder(order, request->kioskNumber, printers);
  if (auto queue = services.print_status.load(); queue && request->kioskNumber > 0) {
    queue->QueuePrintStatus(request->kioskNumber, order.ID);
  }
  ReplyJson(res, 200, Json{{"success", true}, {"message", "Order printed successfully"}});
}

void listKiosks(Services& services, const HttpRequest&, HttpResponse& res) {
  auto manifest = GetManifest();
  if (!manifest) return ReplyError(res, 500, "failed to load manifest");
  std::map<std::int64_t, KioskHealthStatus> statuses;
  if (auto health = services.kiosk_health.load()) statuses = health->GetHealthStatuses();
  OrderedJson list = OrderedJson::array();
  for (const auto& kiosk : manifest->OrderKiosks) {
    KioskStatusResponse entry{kiosk.KioskNumber, kiosk.Address, false, false};
    if (auto it = statuses.find(kiosk.KioskNumber); it != statuses.end()) {
      entry.Online = it->second.Reachable;
      entry.SameSubnet = it->second.SameSubnet;
    }
    list.push_back(ToJson(entry));
  }
  ReplyJson(res, 200, list);
}

}  // namespace

Status DecodeValue(const Json& value, PrintOrderRequest& out) {
  if (!value.is_object()) return Fail("json: cannot decode " + JsonTypeName(value) + " into PrintOrderRequest");
  return FieldReader(value, "PrintOrderRequest")("order", out.order)("product", out.product)("kioskNumber",
                                                                                             out.kioskNumber)
      .status();
}

void SetupPrintKioskRoutes(HttpServer& server, Services& services) {
  server.Get("/api/lookup-order",
             [&services](const HttpRequest& req, HttpResponse& res) { lookupOrder(services, req, res); });
  server.Post("/api/print-order",
              [&services](const HttpRequest& req, HttpResponse& res) { printOrder(services, req, res); });
  server.Get("/api/kiosks", [&services](const HttpRequest& req, HttpResponse& res) { listKiosks(services, req, res); });
}

}  // namespace pexa
