/*
 * Builds a made-up order from the catalogue and hands it to the receipt or photo printing code.
 * The order is filled inside the returned result, so the caller also gets it when printing fails;
 * without a readable manifest or a usable product it stays empty.
 */
#include "services/test_print.h"

#include "platform/time.h"
#include "services/manifest.h"
#include "services/photo_printer.h"
#include "services/receipt.h"

namespace pexa {

TestPrint PrintTestReceipt(const std::string& device_path) {
  auto manifest = GetManifest();
  if (!manifest) return {TestPrint::kNoManifest, manifest.error().message};
  // The outcome starts as kFailed, so the failure path below only adds the cause.
  TestPrint out;
  Order& order = out.order;
  order.ID = kTestOrderID;
  // The product list can be absent as well as empty; both give "1".
  order.ProductID =
      manifest->Products && !manifest->Products->empty() ? manifest->Products->front().ID.ToString() : "1";
  order.CustomizedText = std::vector<std::string>{"Test Customization Line 1", "Test Customization Line 2"};
  order.CreatedAt = Now();
  if (auto st = PrintOrderReceiptToPrinter(order, order.ProductID, device_path); !st) {
    out.details = st.error().message;
    return out;
  }
  out.outcome = TestPrint::kPrinted;
  return out;
}

TestPrint PrintTestPhoto() {
  auto manifest = GetManifest();
  if (!manifest) return {TestPrint::kNoManifest, manifest.error().message};
  // Points into `manifest`, which must stay alive and unchanged while this is used.
  const Product* chosen = nullptr;
  if (manifest->Products) {
    for (const auto& product : *manifest->Products) {
      // A region of width 0 or less rules a product out, even if it has a picture.
      if (!product.ProductImage.empty() && product.ConfigureRegion.Width > 0) {
        chosen = &product;
        break;
      }
    }
  }
  if (chosen == nullptr) return {TestPrint::kNoProduct, "No products with images found in manifest"};
  TestPrint out;
  Order& order = out.order;
  order.ID = kTestOrderID;
  order.ProductID = chosen->ID.ToString();
  order.CustomerName = "Test Photo";
  order.CustomizedText = std::vector<std::string>{"Test Photo"};
  order.CreatedAt = Now();
  if (auto st = PrintOrderPhoto(order, order.ProductID); !st) {
    out.details = st.error().message;
    return out;
  }
  out.outcome = TestPrint::kPrinted;
  return out;
}

}  // namespace pexa
