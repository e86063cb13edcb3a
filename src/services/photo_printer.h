#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace pexa {

// The spooler queue of the photo printer, fixed on every kiosk.
inline constexpr std::string_view kPhotoQueue = "CitizenCX02";

// True when the spooler knows the photo queue (in whatever state). A missing or failing lpstat
// means no photo printer.
bool isPhotoPrinterAvailable();

// Hands an image file to the photo queue as a 4 x 6 inch photo.
Status printPhoto(const std::string& path);

}  // namespace pexa
