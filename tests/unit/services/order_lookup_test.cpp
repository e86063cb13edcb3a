#include "services/order_lookup.h"

#include <gtest/gtest.h>

#include "local_server.h"
#include "services/config.h"
#include "services/manifest.h"
#include "services/receipt.h"
#include "test_catalogue.h"
#include "test_support.h"

namespace pexa {
namespace {

// The print kiosk's product view beside the order kiosk's, on the same manifest: the four ways they
// differ, and where they agree.
TEST(ProductFromManifest, DiffersFromTheReceiptViewInFourWays) {
  testing::TempWorkDir dir;
  testing::WriteTextFile(kManifestPath, testing::kTestCatalogue);
  auto manifest = GetManifest();
  ASSERT_TRUE(manifest) << manifest.error().message;

  struct Case {
    const char* id;
    const char* receipt_name;  // nullptr: GetProductDetails fails
    const char* print_name;
    double price;
    const char* receipt_image;
    const char* print_image;
  };
  const Case cases[] = {
      // The parent's name replaces the category's there, only fills an empty one here; the image
      // path is normalised here only.
      {"a0000000-0000-0000-0000-000000000001", "Mugs", "Classic Mugs", 12.5, "images/products/mug.png",
       "/images/products/mug.png"},
      {"a0000000-0000-0000-0000-000000000002", "Mugs", "Mugs", 12.5, "/images/products/plain.png",
       "/images/products/plain.png"},
      {"a0000000-0000-0000-0000-000000000003", "Keyrings", "Keyrings", 4.5, "", ""},
      {"a0000000-0000-0000-0000-000000000004", "Custom Product", "Custom Product", 0, "", ""},
      // An unknown product is an error there and a placeholder here; so is an ID in upper case.
      {"ffffffff-0000-0000-0000-000000000000", nullptr, "Unknown Product", 0, "", ""},
      {"A0000000-0000-0000-0000-000000000001", nullptr, "Unknown Product", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ProductForReceipt print = getProductFromManifest(*manifest, c.id);
    auto receipt = GetProductDetails(c.id);
    EXPECT_EQ(print.ID, c.id);
    EXPECT_EQ(print.Name, c.print_name);
    EXPECT_EQ(print.Price, c.price);
    EXPECT_EQ(print.ProductImage, c.print_image);
    EXPECT_EQ(print.Sku, "");  // never filled here, so "sku" is never sent
    EXPECT_FALSE(ToJson(print).contains("sku"));
    if (c.receipt_name == nullptr) {
      EXPECT_FALSE(receipt);
      EXPECT_FALSE(print.ConfigureRegion);
      EXPECT_EQ(DumpCompact(ToJson(print)), fmt::format(R"({{"id":"{}","name":"Unknown Product","price":0}})", c.id));
      continue;
    }
    ASSERT_TRUE(receipt) << receipt.error().message;
    EXPECT_EQ(receipt->Name, c.receipt_name);
    EXPECT_EQ(receipt->Price, c.price);
    EXPECT_EQ(receipt->ProductImage, c.receipt_image);
    EXPECT_NE(receipt->Sku, print.Sku);
    EXPECT_EQ(print.Ean, receipt->Ean);
    // The region is always present here, all zero when the manifest gave none.
    ASSERT_TRUE(print.ConfigureRegion);
    EXPECT_EQ(print.ConfigureRegion, receipt->ConfigureRegion);
  }
}

TEST(AdminOrderRecord, ConvertsIntoAnOrder) {
  struct Case {
    const char* record;
    const char* order;  // the Order's JSON form
  };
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
  EXPECT_FALSE(DecodeJson<AdminOrderRecord>(R"({"kioskOrderId": "42"})"));
  EXPECT_FALSE(DecodeJson<AdminOrderRecord>(R"([1])"));
}

// An order kiosk's reply is one order: a body past 64 KB is cut and the fetch fails.
TEST(FetchOrderFromKiosk, AReplyPastTheCapFails) {
  testing::LocalServer peer;
  peer.Server().Get("/api/orders/1", [](const HttpRequest&, HttpResponse& res) {
    res.SetContent("{\"order\":{\"customer_name\":\"" + std::string(100 * 1024, 'a') + "\"}}", "application/json");
  });
  peer.Server().Get("/api/orders/2", [](const HttpRequest&, HttpResponse& res) {
    res.SetContent(R"({"order":{"id":2,"product_id":"p","customer_name":"Anna","created_at":"2026-12-16T08:00:00Z"}})",
                   "application/json");
  });
  peer.Start();
  EXPECT_EQ(FetchOrderFromKiosk(peer.BaseURL(), 1).outcome, KioskOrderReply::kFailed);
  EXPECT_EQ(FetchOrderFromKiosk(peer.BaseURL(), 2).outcome, KioskOrderReply::kFound);
}

}  // namespace
}  // namespace pexa
