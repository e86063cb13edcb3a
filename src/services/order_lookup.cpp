#include "services/order_lookup.h"

#include "platform/http_client.h"
#include "platform/log.h"
#include "services/config.h"
#include "services/kiosk_health.h"

namespace pexa {
Status DecodeValue(const Json& value, AdminOrderRecord& out) {
  if (!value.is_object()) return Fail("json: cannot decode " + JsonTypeName(value) + " into AdminOrderRecord");
  return FieldReader(value, "AdminOrderRecord")("kioskOrderId", out.KioskOrderId)("productId", out.ProductId)(
             "customizedText", out.CustomizedText)("customerName", out.CustomerName)("createdAt", out.CreatedAt)
      .status();
}

Order ToOrder(const AdminOrderRecord& record) {
  Order order;
  order.ID = record.KioskOrderId;
  order.ProductID = record.ProductId;
  order.CustomizedText = record.CustomizedText.value_or(std::vector<std::string>{});
  order.CustomerName = record.CustomerName.value_or("");
  auto created = ParseRFC3339(record.CreatedAt);
  order.CreatedAt = created ? *created : ZeroTime();
  return order;
}

Result<Order> lookupOrderFromAdmin(std::int64_t kiosk_number, std::int64_t order_id) {
  auto settings = ResolvePerCallSettings();
  if (!settings) return Fail("no API key configured for admin fallback");
  std::string url = fmt::format("{}/api/kiosk/orders/{}/{}", settings->BaseURL, kiosk_number, order_id);
  if (!UrlHost(url)) return Failf("failed to create request: invalid URL \"{}\"", url);
  auto reply = HttpClient(kOrderLookupTimeout).Get(url, {{"X-API-Key", settings->APIKey}});
  if (!reply) return Wrap("failed to contact admin", reply.error());
  if (reply->status == 404) return Fail("order not found on admin (may not be uploaded yet)", kErrNotFound);
  if (reply->status != 200) return Failf("admin returned status {}", reply->status);
  auto record = DecodeJson<AdminOrderRecord>(reply->body);
  if (!record) return Wrap("failed to parse admin response", record.error());
  Logf("Order lookup: resolved order {} from kiosk {} via admin fallback", order_id, kiosk_number);
  return ToOrder(*record);
}

KioskOrderReply fetchOrderFromKiosk(const std::string& address, std::int64_t order_id) {
  if (!UrlHost(address)) return {};
  auto reply = HttpClient(kOrderLookupTimeout).Get(fmt::format("{}/api/orders/{}", address, order_id));
  if (!reply) return {};
  if (reply->status == 404) return {KioskOrderReply::kNotFound, {}};
  if (reply->status != 200) return {};
  auto parsed = ParseJson(reply->body);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("order");
  if (it == parsed->end() || it->is_null()) return {};
  Order order;
  if (!DecodeValue(*it, order)) return {};
  return {KioskOrderReply::kFound, std::move(order)};
}

}  // namespace pexa
