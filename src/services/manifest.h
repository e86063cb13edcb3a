#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/uuid.h"

namespace pexa {

// The catalogue records. Members are in the order of their JSON keys; ToJson writes the keys in
// that order and leaves out the ones the catalogue omits when empty. Reading follows the one
// reading rule (DecodeValue); a UUID text that does not parse makes the whole document unreadable,
// a missing UUID reads as the nil UUID.

// The rectangle of a product image into which personalisation text is drawn, in image pixels.
struct Region {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  std::string Color;  // hexadecimal colour; omitted when empty

  friend bool operator==(const Region&, const Region&) = default;
};

struct Category {
  Uuid ID;
  std::optional<Uuid> ParentID;  // absent for a top-level category
  std::string Name;
  std::string HeaderImage;
  std::string HeaderText;
  std::string BackgroundColor;
  std::string BackgroundImage;
  std::string ThumbnailImage;
  double Price = 0;  // omitted when zero

  friend bool operator==(const Category&, const Category&) = default;
};

struct Product {
  Uuid ID;
  Uuid CategoryID;
  std::string HeaderImage;
  std::string ThumbnailImage;  // always written
  std::string BackgroundColor;
  std::string BackgroundImage;
  std::string ProductImage;  // a path under "resources"
  Region ConfigureRegion;    // always written; all zero when missing
  std::string Sku;
  std::string Ean;

  friend bool operator==(const Product&, const Product&) = default;
};

// One file of the catalogue. No field is omitted when written.
struct Asset {
  std::string Path;  // relative to "resources"
  std::string Hash;  // opaque text, compared as it stands
  std::int64_t Size = 0;
  std::string DownloadUrl;

  friend bool operator==(const Asset&, const Asset&) = default;
};

struct OrderKiosk {
  std::int64_t KioskNumber = 0;
  std::string Address;  // base URL of that kiosk's local server

  friend bool operator==(const OrderKiosk&, const OrderKiosk&) = default;
};

struct Manifest {
  std::string Version;
  Uuid ID;
  std::string Name;
  std::string BackgroundColor;
  std::string BackgroundImage;
  std::string BarcodeType;
  std::string CollectionMessage;
  std::string ReceiptLogo;
  // Absent lists are written as null, empty ones as [].
  std::optional<std::vector<Category>> Categories;
  std::optional<std::vector<Product>> Products;
  std::vector<Asset> Assets;            // omitted when empty; the local copy never holds it
  std::vector<OrderKiosk> OrderKiosks;  // omitted when empty

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The product view that receipts, photos, order replies and the print kiosk exchange.
struct ProductForReceipt {
  std::string ID;  // the product's UUID as text
  std::string Name;
  double Price = 0;  // always written
  std::string Sku;
  std::string Ean;
  std::string ProductImage;
  std::optional<Region> ConfigureRegion;  // omitted when absent

  friend bool operator==(const ProductForReceipt&, const ProductForReceipt&) = default;
};

Status DecodeValue(const Json& value, Region& out);
Status DecodeValue(const Json& value, Category& out);
Status DecodeValue(const Json& value, Product& out);
Status DecodeValue(const Json& value, Asset& out);
Status DecodeValue(const Json& value, OrderKiosk& out);
Status DecodeValue(const Json& value, Manifest& out);
Status DecodeValue(const Json& value, ProductForReceipt& out);

OrderedJson ToJson(const Region& region);
OrderedJson ToJson(const Category& category);
OrderedJson ToJson(const Product& product);
OrderedJson ToJson(const Asset& asset);
OrderedJson ToJson(const OrderKiosk& kiosk);
OrderedJson ToJson(const Manifest& manifest);
OrderedJson ToJson(const ProductForReceipt& product);

// Decodes a manifest document (its first JSON value).
Result<Manifest> ParseManifest(std::string_view text);

// Reads "resources/manifest.json" afresh on every call; a missing file, a read error or a document
// that does not decode is the error.
Result<Manifest> GetManifest();

// The asset path as the interface requests it: "images/..." becomes "/images/..."; empty text,
// absolute paths, http(s) and data URLs and everything else pass unchanged.
std::string normalizeAssetPath(std::string_view path);

// Applies normalizeAssetPath to the image fields the interface loads (not the receipt logo).
void normalizeManifestAssetPaths(Manifest& manifest);

// The receipt's product view from the local manifest: the category's name and price, the parent
// category's when the category has no price, "Custom Product" when no name is found.
Result<ProductForReceipt> GetProductDetails(const std::string& product_id);

// The print kiosk's product view of an order from its own manifest. Unlike GetProductDetails it
// never fails (an unknown product gets a placeholder), the parent category's name only fills an
// empty name, the SKU stays empty and the image path is normalised.
ProductForReceipt getProductFromManifest(const Manifest& manifest, const std::string& product_id);

// The encoded GET /api/manifest reply of the last manifest file read, so an unchanged file is not
// decoded and encoded again on every request. The file's identity is checked at every call, so a
// new manifest is served at once.
class ManifestReplyCache {
 public:
  // Null when the manifest cannot be read or parsed.
  std::shared_ptr<const std::string> Get();

 private:
  std::mutex mu_;  // guards identity_ and reply_
  FileIdentity identity_;
  std::shared_ptr<const std::string> reply_;
};

}  // namespace pexa
