/*
 * Finds an order by kiosk number and order number and pairs it with its product from this kiosk's
 * manifest. LookupOrder decides whom to ask: number 0 goes straight to the admin service, while
 * another number must first match a manifest entry that has an address. A reachable kiosk is asked
 * directly, and the admin service steps in when that request fails or cannot be made. Both sources
 * end in the same Order type, so one helper builds the successful result.
 */
#include "services/order_lookup.h"

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/url.h"
#include "services/config.h"
#include "services/kiosk_health.h"

namespace pexa {

Status DecodeValue(const Json& value, AdminOrderRecord& out) {
  if (!value.is_object()) return Fail("json: cannot decode " + JsonTypeName(value) + " into AdminOrderRecord");
  return FieldReader(value, "AdminOrderRecord")("kioskOrderId", out.KioskOrderId)("productId", out.ProductId)(
             "customizedText", out.CustomizedText)("customerName", out.CustomerName)("createdAt", out.CreatedAt)
      .ReadStatus();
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
  // A malformed base URL gets its own error here, so it is not reported as a failure to contact
  // the service.
  if (!UrlHost(url)) return Failf("failed to create request: invalid URL \"{}\"", url);
  auto reply = HttpClient(kOrderLookupTimeout, kSmallReplyLimit).Get(url, {{"X-API-Key", settings->APIKey}});
  if (!reply) return Wrap("failed to contact admin", reply.error());
  // LookupOrder compares this error code to tell "answered, has no such order" from other admin
  // failures.
  if (reply->status == 404) return Fail("order not found on admin (may not be uploaded yet)", kErrNotFound);
  if (reply->status != 200) return Failf("admin returned status {}", reply->status);
  auto record = DecodeJson<AdminOrderRecord>(reply->body);
  if (!record) return Wrap("failed to parse admin response", record.error());
  Logf("Order lookup: resolved order {} from kiosk {} via admin fallback", order_id, kiosk_number);
  return ToOrder(*record);
}

KioskOrderReply FetchOrderFromKiosk(const std::string& address, std::int64_t order_id) {
  // An empty reply carries the default outcome kFailed, so each `return {}` here sends LookupOrder
  // on to the admin service. Only a 404 counts as the kiosk saying no; a 200 whose body does not
  // hold a usable order is a failure, not a missing order.
  if (!UrlHost(address)) return {};
  auto reply =
      HttpClient(kOrderLookupTimeout, kSmallReplyLimit).Get(fmt::format("{}/api/orders/{}", address, order_id));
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

OrderLookup LookupOrder(std::int64_t kiosk_number, std::int64_t order_id, const KioskHealthService* health) {
  auto manifest = GetManifest();
  if (!manifest) return {OrderLookup::kNoManifest, "failed to load manifest"};
  auto found = [&](Order order) {
    OrderLookup out{OrderLookup::kFound};
    // The product must be looked up before the move below, which may leave order.ProductID empty.
    out.product = getProductFromManifest(*manifest, order.ProductID);
    out.order = std::move(order);
    return out;
  };

  // Number 0 needs no manifest entry. Whatever goes wrong in the admin lookup comes back as
  // kNotFound, with the cause only in the message.
  if (kiosk_number == 0) {
    auto order = lookupOrderFromAdmin(0, order_id);
    if (!order) return {OrderLookup::kNotFound, "order not found: " + order.error().message};
    return found(std::move(*order));
  }

  const OrderKiosk* kiosk = nullptr;
  for (const auto& k : manifest->OrderKiosks) {
    if (k.KioskNumber == kiosk_number) {
      // Points into the local manifest, which lives until this function returns.
      kiosk = &k;
      break;
    }
  }
  // A kiosk listed without an address is treated like an unknown one, and the admin service is not
  // asked.
  if (kiosk == nullptr || kiosk->Address.empty()) {
    return {OrderLookup::kNotFound, fmt::format("kiosk {} not found", kiosk_number)};
  }

  // The order kiosk itself first while it answers its health probe; the admin service's copy else.
  bool reachable = health != nullptr && health->IsKioskReachable(kiosk_number);
  if (reachable) {
    auto direct = FetchOrderFromKiosk(kiosk->Address, order_id);
    if (direct.outcome == KioskOrderReply::kFound) return found(std::move(direct.order));
    // The kiosk's own 404 is final: the admin service is not asked after it.
    if (direct.outcome == KioskOrderReply::kNotFound) return {OrderLookup::kNotFound, "order not found on kiosk"};
    Logf("Order lookup: direct request to kiosk {} failed, trying admin fallback", kiosk_number);
  }

  auto order = lookupOrderFromAdmin(kiosk_number, order_id);
  if (order) return found(std::move(*order));
  if (reachable) return {OrderLookup::kKioskFailed, "failed to contact order kiosk"};
  OrderLookup unreachable{OrderLookup::kUnreachable, fmt::format("kiosk {} is unreachable and admin lookup failed: {}",
                                                                 kiosk_number, order.error().message)};
  unreachable.admin_not_found = order.error().code == kErrNotFound;
  return unreachable;
}

}  // namespace pexa
