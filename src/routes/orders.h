#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "platform/json.h"
#include "routes/services.h"

namespace pexa {

// One entry of the order status list that operators' screens read; no key is ever left out.
struct OrderStatusItem {
  std::int64_t ID = 0;
  std::string CustomerName;
  std::string ProductID;
  std::string CreatedAt;  // RFC 3339, whole seconds, at the offset the order was stored with
  bool Uploaded = false;
};

OrderedJson ToJson(const OrderStatusItem& item);

// POST /api/process-order, GET /api/orders, GET /api/orders/status and GET /api/orders/:id.
void SetupOrderRoutes(HttpServer& server, Services& services);

}  // namespace pexa
