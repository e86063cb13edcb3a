/*
 * Takes new orders and reads stored ones back as a full list, a short status list or a single
 * order. Each handler loads the order store for its own request and replies 503 without one; the
 * local pointer is then used for the rest of the request. Input is checked before the store is
 * loaded, so a bad request gets its 400 even when no store is set. Upload state and product
 * details only add to a reply and never fail it here.
 */
#include "routes/orders.h"

#include "platform/text.h"
#include "services/config.h"
#include "services/manifest.h"
#include "services/order_placement.h"
#include "services/printer_status.h"

namespace pexa {
namespace {

constexpr const char* kNoOrderService = "Order service not configured";

// Decodes, validates, places the order, then replies 201. Nothing is placed until both checks have
// passed; each failure returns at once with its own status.
void processOrder(Services& services, const HttpRequest& req, HttpResponse& res) {
  // Whatever the content type says, the body is read as JSON.
  auto request = DecodeJson<OrderRequest>(req.Body());
  if (!request) return ReplyError(res, 400, "Invalid request format", request.error().message);
  if (auto st = Validate(*request); !st) return ReplyError(res, 400, "Invalid request format", st.error().message);

  auto store = services.orders.load();
  if (!store) return ReplyError(res, 503, kNoOrderService);
  // Only the store is required at this point: the printers and the upload service are passed on as
  // loaded, without a check.
  auto order =
      PlaceOrder(*store, *request, KioskPrinters(services.receipt_printers.load()), services.order_upload.load());
  if (!order) return ReplyError(res, 500, "Failed to process order", order.error().message);

  OrderedJson body;  // ad hoc reply: keys ascending; the order keeps its record order
  body["message"] = "Order processed successfully";
  body["order"] = ToJson(*order);
  body["order_id"] = order->ID;
  body["success"] = true;
  ReplyJson(res, 201, body);
}

void getOrders(Services& services, const HttpRequest&, HttpResponse& res) {
  auto store = services.orders.load();
  if (!store) return ReplyError(res, 503, kNoOrderService);
  auto orders = store->GetOrders();
  if (!orders) return ReplyError(res, 500, "Failed to retrieve orders", orders.error().message);
  OrderedJson list = nullptr;  // an empty table lists as null
  // The first push_back turns the null into an array, so one order gives a list of one.
  for (const auto& order : *orders) list.push_back(ToJson(order));
  OrderedJson body;
  body["count"] = orders->size();
  body["orders"] = std::move(list);
  body["success"] = true;
  ReplyJson(res, 200, body);
}

// Gives the few fields an operator's list needs, with the upload mark joined in from the
// uploader's state by order ID.
void getOrdersStatus(Services& services, const HttpRequest&, HttpResponse& res) {
  auto store = services.orders.load();
  if (!store) return ReplyError(res, 503, kNoOrderService);
  auto orders = store->GetOrders();
  if (!orders) return ReplyError(res, 500, "Failed to retrieve orders");
  std::int64_t kiosk_number = ConfiguredKioskNumber();
  OrderUploadState uploaded;
  // Without an uploader the default-constructed state is asked instead, so the list is still
  // served. The state is fetched once, so every row is judged against the same record.
  if (auto uploader = services.order_upload.load()) uploaded = uploader->GetState();

  OrderedJson list = OrderedJson::array();
  for (const auto& order : *orders) {
    list.push_back(ToJson(OrderStatusItem{order.ID, order.CustomerName, order.ProductID, FormatRFC3339(order.CreatedAt),
                                          uploaded.HasUploaded(order.ID)}));
  }
  OrderedJson body;
  body["kioskNumber"] = kiosk_number;
  body["orders"] = std::move(list);
  ReplyJson(res, 200, body);
}

// "17" looks up order 17, while "abc" fails to parse and gets a 400 without touching the store.
void getOrder(Services& services, const HttpRequest& req, HttpResponse& res) {
  auto id = ParseDecimal(req.Param("id"));
  if (!id) return ReplyError(res, 400, "Invalid order ID", "Order ID must be a number");
  auto store = services.orders.load();
  if (!store) return ReplyError(res, 503, kNoOrderService);
  auto order = store->GetOrder(*id);
  if (!order) {
    // Only this code means the order does not exist. Any other store error becomes a 500, so a
    // client does not take a failed read for a missing order.
    if (order.error().code == kErrNotFound) {
      return ReplyError(res, 404, "Order not found", "No order found with the specified ID");
    }
    return ReplyError(res, 500, "Failed to retrieve order", order.error().message);
  }
  OrderedJson body;
  body["order"] = ToJson(*order);
  // Print kiosks read only the order; the product is a convenience for the interface.
  if (auto product = GetProductDetails(order->ProductID)) body["product"] = ToJson(*product);
  body["success"] = true;
  ReplyJson(res, 200, body);
}

}  // namespace

// The assignments set the key order of the reply, because OrderedJson keeps keys as they were
// inserted.
OrderedJson ToJson(const OrderStatusItem& item) {
  OrderedJson out;
  out["id"] = item.ID;
  out["customerName"] = item.CustomerName;
  out["productId"] = item.ProductID;
  out["createdAt"] = item.CreatedAt;
  out["uploaded"] = item.Uploaded;
  return out;
}

void SetupOrderRoutes(HttpServer& server, Services& services) {
  server.Post("/api/process-order",
              [&services](const HttpRequest& req, HttpResponse& res) { processOrder(services, req, res); });
  server.Get("/api/orders", [&services](const HttpRequest& req, HttpResponse& res) { getOrders(services, req, res); });
  // This path also fits /api/orders/:id; in that handler "status" would not parse as a number and
  // the reply would be a 400.
  server.Get("/api/orders/status",
             [&services](const HttpRequest& req, HttpResponse& res) { getOrdersStatus(services, req, res); });
  server.Get("/api/orders/:id",
             [&services](const HttpRequest& req, HttpResponse& res) { getOrder(services, req, res); });
}

}  // namespace pexa
