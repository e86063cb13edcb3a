#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "services/manifest.h"
#include "services/orders.h"
#include "services/thermal_printer.h"

namespace pexa {

// The embedded footer logo, used when the manifest names none or the named one cannot be loaded.
inline constexpr const char* kEmbeddedReceiptLogo = "images/receipt-logo.png";

// The printer's width in dots: every raster line of the receipt is this wide.
inline constexpr int kPaperDots = 384;

// A text line drawn with the photo font, centred across the paper, `height` dots high: how a line
// with characters outside ASCII goes to the printer.
Result<Image> TextLineImage(std::string_view text, int height);

// "%02d-%04d" of kiosk number and order ID: kiosk 1, order 42 give "01-0042".
std::string formatOrderReference(std::int64_t kiosk_number, std::int64_t order_id);

// The collection message as the receipt prints it: words greedily filled into lines of at most
// 16 bytes; a longer word stands alone.
std::vector<std::string> CollectionMessageLines(std::string_view message);

// Prints the receipt on the default printer (the first ready thermal printer that discovery finds
// under DeviceRoot()). The reference carries kiosk_number, the configured kiosk's when absent.
Status PrintOrderReceipt(const Order& order, const std::string& product_id,
                         std::optional<std::int64_t> kiosk_number = std::nullopt);
// Prints the receipt on a named device; the product is resolved before the device is opened.
Status PrintOrderReceiptToPrinter(const Order& order, const std::string& product_id, const std::string& device_path,
                                  std::optional<std::int64_t> kiosk_number = std::nullopt);
// Prints the receipt of an order for a given product (a reprint brings the order kiosk's product)
// on a named device, with the barcode type, collection message and logo of this kiosk's manifest.
Status PrintProductReceipt(const Order& order, const ProductForReceipt& product, std::int64_t kiosk_number,
                           const std::string& device_path);
// Lays the receipt out on an open printer.
Status PrintReceipt(ThermalPrinter& printer, const Order& order, const ProductForReceipt& product,
                    std::int64_t kiosk_number, const std::string& barcode_type, const std::string& collection_message,
                    const std::string& receipt_logo);

}  // namespace pexa
