#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "services/manifest.h"
#include "services/orders.h"

namespace pexa {

// Both the direct request to an order kiosk and the admin lookup are bounded by this.
inline constexpr std::chrono::seconds kOrderLookupTimeout{10};

// The admin service's record of an uploaded order.
struct AdminOrderRecord {
  std::int64_t KioskOrderId = 0;
  std::string ProductId;
  std::optional<std::vector<std::string>> CustomizedText;
  std::optional<std::string> CustomerName;
  std::string CreatedAt;
};

Status DecodeValue(const Json& value, AdminOrderRecord& out);
// Absent lines become an empty list, an absent name the empty text, a time that does not parse the
// zero time.
Order ToOrder(const AdminOrderRecord& record);

// The order from the admin service, with the settings of the configuration file read at this call.
Result<Order> lookupOrderFromAdmin(std::int64_t kiosk_number, std::int64_t order_id);

// The direct request to an order kiosk's GET /api/orders/:id.
struct KioskOrderReply {
  enum Outcome { kFound, kNotFound, kFailed } outcome = kFailed;
  Order order;
};
KioskOrderReply FetchOrderFromKiosk(const std::string& address, std::int64_t order_id);

class KioskHealthService;

// What the print kiosk's lookup of an order found.
struct OrderLookup {
  enum Outcome {
    kFound,
    kNotFound,     // no such kiosk, or the kiosk or the admin service has no such order
    kKioskFailed,  // the reachable kiosk failed to answer and the admin service had no copy
    kUnreachable,  // the kiosk is unreachable and the admin lookup failed
    kNoManifest,
  } outcome = kNotFound;
  std::string message;  // the reason, when not found
  // With kUnreachable: the admin service answered, and has no such order (not uploaded yet), as
  // opposed to not answering at all; the counter's advice differs.
  bool admin_not_found = false;
  Order order;
  ProductForReceipt product;  // the order's product in this kiosk's catalogue
};

// An order of the site's order kiosk by its number (0: the admin service's orders), asked of the
// kiosk directly while its health probe says it answers, else of the admin service.
OrderLookup LookupOrder(std::int64_t kiosk_number, std::int64_t order_id, const KioskHealthService* health);

}  // namespace pexa
