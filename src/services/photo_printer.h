#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "services/manifest.h"
#include "services/orders.h"

namespace pexa {

// The spooler queue of the photo printer, fixed on every kiosk.
inline constexpr std::string_view kPhotoQueue = "CitizenCX02";

// True when the spooler knows the photo queue (in whatever state). A missing or failing lpstat
// means no photo printer.
bool isPhotoPrinterAvailable();

// Hands an image file to the photo queue as a 4 x 6 inch photo.
Status printPhoto(const std::string& path);

// The one text on the photo: the first customisation line when there is a non-empty one, else the
// customer's name.
std::string PhotoText(const Order& order);
// The region's colour, black when it has none.
std::string PhotoColour(const Region& region);

// Prints the order's photo with the catalogue's product. A kiosk without the photo queue prints
// nothing and succeeds.
Status PrintOrderPhoto(const Order& order, const std::string& product_id);
// Prints the order's photo with a product given by the caller (the print kiosk's request). A
// product without an image or region prints nothing and succeeds.
Status PrintOrderPhotoWithProduct(const Order& order, const ProductForReceipt& product);

using ProductLookup = std::function<Result<ProductForReceipt>(const std::string& product_id)>;
// PrintOrderPhoto with the product looked up by `lookup`.
Status PrintOrderPhotoWith(const Order& order, const std::string& product_id, const ProductLookup& lookup);

}  // namespace pexa
