/*
 * Checks the two ways an order arrives from another machine: as an admin record decoded from JSON
 * and converted with ToOrder, and as an order kiosk's HTTP reply, fetched from a local server.
 */
#include "services/order_lookup.h"

#include <gtest/gtest.h>

#include "local_server.h"
#include "services/orders.h"
#include "test_support.h"

namespace pexa {
namespace {

TEST(AdminOrderRecord, ConvertsIntoAnOrder) {
  struct Case {
    const char* record;
    const char* order;  // the Order's JSON form
  };
  // The first case drops an unknown field, the second turns null lines into an empty list and
  // leaves a null name out, and the third gives defaults for absent fields. A time keeps its
  // offset, and one that does not parse becomes the zero time instead of failing the record.
  const Case cases[] = {
      {R"({"kioskOrderId": 42, "productId": "p", "customizedText": ["Happy", "Birthday"], "customerName": "Anna",
           "createdAt": "2025-06-01T12:03:27.25Z", "siteId": "ignored"})",
       R"({"id":42,"product_id":"p","customized_text":["Happy","Birthday"],"customer_name":"Anna","created_at":"2025-06-01T12:03:27.25Z"})"},
      {R"({"kioskOrderId": 7, "productId": "p", "customizedText": null, "customerName": null, "createdAt": "2025-06-01T14:03:27+02:00"})",
       R"({"id":7,"product_id":"p","customized_text":[],"created_at":"2025-06-01T14:03:27+02:00"})"},
      {R"({"kioskOrderId": 8, "createdAt": "yesterday"})",
       R"({"id":8,"product_id":"","customized_text":[],"created_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    auto record = DecodeJson<AdminOrderRecord>(c.record);
    ASSERT_TRUE(record) << c.record;
    EXPECT_EQ(DumpCompact(ToJson(ToOrder(*record))), c.order);
  }
  // A wrong JSON type fails the whole record, unlike a missing field.
  EXPECT_FALSE(DecodeJson<AdminOrderRecord>(R"({"kioskOrderId": "42"})"));
  EXPECT_FALSE(DecodeJson<AdminOrderRecord>(R"([1])"));
}

// An order kiosk's reply is one order: a body past 64 KB is cut and the fetch fails.
TEST(FetchOrderFromKiosk, AReplyPastTheCapFails) {
  testing::LocalServer peer;
  // 100 KB of name in otherwise valid JSON, so only the size can make this fetch fail.
  peer.Server().Get("/api/orders/1", [](const HttpRequest&, HttpResponse& res) {
    res.SetContent("{\"order\":{\"customer_name\":\"" + std::string(100 * 1024, 'a') + "\"}}", "application/json");
  });
  peer.Server().Get("/api/orders/2", [](const HttpRequest&, HttpResponse& res) {
    res.SetContent(R"({"order":{"id":2,"product_id":"p","customer_name":"Anna","created_at":"2026-12-16T08:00:00Z"}})",
                   "application/json");
  });
  peer.Start();
  EXPECT_EQ(FetchOrderFromKiosk(peer.BaseURL(), 1).outcome, KioskOrderReply::kFailed);
  // The small reply shows that the server and the route work, so the failure above comes from the
  // body.
  EXPECT_EQ(FetchOrderFromKiosk(peer.BaseURL(), 2).outcome, KioskOrderReply::kFound);
}

}  // namespace
}  // namespace pexa
