#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "platform/error.h"
#include "platform/image.h"
#include "services/manifest.h"
#include "services/orders.h"

namespace pexa {

// ---- ESC/POS device ----

// The command bytes; each command goes to the device as one write.
namespace escpos {
inline constexpr std::string_view kReset{"\x1b\x40", 2};
inline constexpr std::string_view kHeatControl{"\x1b\x37\x64\x02\x00", 5};
inline constexpr std::string_view kAlignLeft{"\x1b\x61\x00", 3};
inline constexpr std::string_view kAlignCenter{"\x1b\x61\x01", 3};
inline constexpr std::string_view kBoldOn{"\x1b\x45\x01", 3};
inline constexpr std::string_view kBoldOff{"\x1b\x45\x00", 3};
inline constexpr std::string_view kLargeText{"\x1b\x21\x38", 3};
inline constexpr std::string_view kNormalText{"\x1b\x21\x00", 3};
inline constexpr std::string_view kLineFeed{"\x0a", 1};
inline constexpr std::string_view kCut{"\x1d\x56\x01", 3};
inline constexpr std::string_view kRasterPrefix{"\x1d\x76\x30\x00", 4};  // then xL xH yL yH and the rows
}  // namespace escpos

// One open handle on a receipt printer (or a capture file), owned by one print job. The
// destructor closes a handle that was not closed, so no way out of a job leaks the descriptor.
class ThermalPrinter {
 public:
  ThermalPrinter(ThermalPrinter&& other) noexcept;
  ThermalPrinter& operator=(ThermalPrinter&& other) noexcept;
  ThermalPrinter(const ThermalPrinter&) = delete;
  ThermalPrinter& operator=(const ThermalPrinter&) = delete;
  ~ThermalPrinter();

  const std::string& DevicePath() const { return devicePath_; }

  Status Close();
  // Reset, then heat control; stops after a failed reset.
  Status Initialize();
  Status PrintText(std::string_view text);
  // n one-byte writes; stops at the first failure.
  Status LineFeed(int n);
  Status Cut();
  Status AlignLeft();
  Status AlignCenter();
  Status BoldOn();
  Status BoldOff();
  Status LargeText();
  Status NormalText();
  // A raster image at one dot per pixel: dark where the pixel over white paper has a luminance
  // below half; rows padded on the right to whole bytes with white.
  Status PrintBitmap(const Image& image);

 private:
  friend Result<ThermalPrinter> NewThermalPrinter(const std::string& devicePath);
  ThermalPrinter(std::string devicePath, int fd) : devicePath_(std::move(devicePath)), device_(fd) {}
  Status write(std::string_view bytes);

  std::string devicePath_;
  int device_ = -1;
};

// Opens a device: paths under "/dev/" non-blocking for the open, then blocking for the writes;
// any other path as a capture file (created 0644, truncated).
Result<ThermalPrinter> NewThermalPrinter(const std::string& devicePath);

// True when a pixel prints as a dark dot.
bool IsDarkDot(Rgba64 c);

// ---- barcode, QR code and image helpers ----

// QR code at level M without quiet zone, size x size pixels (raised to the symbol's module count).
Result<Image> GenerateQRCodeImage(std::string_view text, int size);
// Code 128 scaled to whole-pixel modules, centred in width x height, inside a 10-pixel white frame.
Result<Image> GenerateCode128Image(std::string_view data, int width, int height);
// EAN-13 (12 or 13 digits) or EAN-8 (7 or 8 digits), laid out like GenerateCode128Image.
Result<Image> GenerateEAN13Image(std::string_view data, int width, int height);
// PNG or JPEG, recognised by content.
Result<Image> loadImage(const std::string& path);
Image resizeImage(const Image& image, int w, int h);

// ---- order receipt ----

// The embedded footer logo, used when the manifest names none or the named one cannot be loaded.
inline constexpr const char* kEmbeddedReceiptLogo = "images/receipt-logo.png";

// "%02d-%04d" of kiosk number and order ID: kiosk 1, order 42 give "01-0042".
std::string formatOrderReference(std::int64_t kioskNumber, std::int64_t orderID);

// The collection message as the receipt prints it: words greedily filled into lines of at most
// 16 bytes; a longer word stands alone.
std::vector<std::string> collectionMessageLines(std::string_view message);

// The receipt's product view from the local manifest: the category's name and price, the parent
// category's when the category has no price, "Custom Product" when no name is found.
Result<ProductForReceipt> GetProductDetails(const std::string& productID);

// Prints the receipt on the default printer (the first ready thermal printer that discovery finds
// under DeviceRoot()).
Status PrintOrderReceipt(const Order& order, const std::string& productID);
// Prints the receipt on a named device; the product is resolved before the device is opened.
Status PrintOrderReceiptToPrinter(const Order& order, const std::string& productID, const std::string& devicePath);
// Lays the receipt out on an open printer.
Status PrintReceipt(ThermalPrinter& printer, const Order& order, const ProductForReceipt& product,
                    std::int64_t kioskNumber, const std::string& barcodeType, const std::string& collectionMessage,
                    const std::string& receiptLogo);

}  // namespace pexa
