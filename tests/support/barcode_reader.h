#pragma once

#include <string>

#include "platform/image.h"

namespace pexa::testing {

struct ReadCode {
  bool found = false;
  std::string format;  // zxing's name: "QRCode", "Code128", "EAN-13", "EAN-8"
  std::string text;
  std::string ec_level;  // QR only
};

// Reads one barcode or QR code with zxing's reader, the image laid on white paper with a margin
// (our QR images have no quiet zone of their own).
ReadCode ReadBarcodeImage(const Image& image);

}  // namespace pexa::testing
