#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/image.h"

namespace pexa {

// QR code at level M without quiet zone, size x size pixels (raised to the symbol's module count).
Result<Image> GenerateQRCodeImage(std::string_view text, int size);
// Code 128 scaled to whole-pixel modules, centred in width x height, inside a 10-pixel white frame.
Result<Image> GenerateCode128Image(std::string_view data, int width, int height);
// EAN-13 (12 or 13 digits) or EAN-8 (7 or 8 digits), laid out like GenerateCode128Image.
Result<Image> GenerateEAN13Image(std::string_view data, int width, int height);

}  // namespace pexa
