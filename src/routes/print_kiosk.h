#pragma once

#include <cstdint>
#include <optional>

#include "platform/http_server.h"
#include "routes/services.h"
#include "services/manifest.h"
#include "services/orders.h"

namespace pexa {

// The body of POST /api/print-order.
struct PrintOrderRequest {
  std::optional<Order> order;                // required
  std::optional<ProductForReceipt> product;  // required
  std::int64_t kioskNumber = 0;              // the order kiosk the order belongs to; 0 when absent
};

Status DecodeValue(const Json& value, PrintOrderRequest& out);

// GET /api/lookup-order, POST /api/print-order and GET /api/kiosks, in that order.
void SetupPrintKioskRoutes(HttpServer& server, Services& services);

}  // namespace pexa
