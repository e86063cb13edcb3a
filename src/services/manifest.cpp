/*
 * Converts the catalogue between JSON and its records, and derives from it the product views and
 * the reply that other code needs. Decoders and encoders come in pairs that share key names, so a
 * key changed on one side must change on the other. Reading goes from file to text to Manifest,
 * afresh on each call except through the reply cache, which rebuilds only when the file's identity
 * changes. Product lookups resolve a product first, then take name and price from its category or
 * that category's parent.
 */
#include "services/manifest.h"

#include "platform/files.h"
#include "services/config.h"

namespace pexa {
namespace {

void PutIfNotEmpty(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <typename T>
OrderedJson ListToJson(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

template <typename T>
OrderedJson OptionalListToJson(const std::optional<std::vector<T>>& items) {
  // Null and [] stay distinct, so a list that was absent does not turn into an empty one when the
  // manifest is written again.
  if (!items) return nullptr;
  return ListToJson(*items);
}

}  // namespace

Status DecodeValue(const Json& value, Region& out) {
  FieldReader r(value, "Region");
  // The reads are chained and their outcome is examined once, through ReadStatus at the end.
  r("x", out.X)("y", out.Y)("width", out.Width)("height", out.Height)("color", out.Color);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, Category& out) {
  FieldReader r(value, "Category");
  r("id", out.ID)("parentId", out.ParentID)("name", out.Name)("headerImage", out.HeaderImage)(
      "headerText", out.HeaderText)("backgroundColor", out.BackgroundColor)("backgroundImage", out.BackgroundImage)(
      "thumbnailImage", out.ThumbnailImage)("price", out.Price);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, Product& out) {
  FieldReader r(value, "Product");
  r("id", out.ID)("categoryId", out.CategoryID)("headerImage", out.HeaderImage)("thumbnailImage", out.ThumbnailImage)(
      "backgroundColor", out.BackgroundColor)("backgroundImage", out.BackgroundImage)("productImage", out.ProductImage)(
      "configureRegion", out.ConfigureRegion)("sku", out.Sku)("ean", out.Ean);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, Asset& out) {
  FieldReader r(value, "Asset");
  r("path", out.Path)("hash", out.Hash)("size", out.Size)("downloadUrl", out.DownloadUrl);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, OrderKiosk& out) {
  FieldReader r(value, "OrderKiosk");
  r("kioskNumber", out.KioskNumber)("address", out.Address);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, Manifest& out) {
  FieldReader r(value, "Manifest");
  r("version", out.Version)("id", out.ID)("name", out.Name)("backgroundColor", out.BackgroundColor)(
      "backgroundImage", out.BackgroundImage)("barcodeType", out.BarcodeType)(
      "collectionMessage", out.CollectionMessage)("receiptLogo", out.ReceiptLogo)("categories", out.Categories)(
      "products", out.Products)("assets", out.Assets)("orderKiosks", out.OrderKiosks);
  return r.ReadStatus();
}

Status DecodeValue(const Json& value, ProductForReceipt& out) {
  FieldReader r(value, "ProductForReceipt");
  r("id", out.ID)("name", out.Name)("price", out.Price)("sku", out.Sku)("ean", out.Ean)(
      "productImage", out.ProductImage)("configureRegion", out.ConfigureRegion);
  return r.ReadStatus();
}

OrderedJson ToJson(const Region& region) {
  OrderedJson j = OrderedJson::object();
  j["x"] = region.X;
  j["y"] = region.Y;
  j["width"] = region.Width;
  j["height"] = region.Height;
  PutIfNotEmpty(j, "color", region.Color);
  return j;
}

OrderedJson ToJson(const Category& category) {
  OrderedJson j = OrderedJson::object();
  j["id"] = category.ID.ToString();
  // The key is left out for a top-level category, so that reading the document back again gives a
  // category without a parent.
  if (category.ParentID) j["parentId"] = category.ParentID->ToString();
  j["name"] = category.Name;
  PutIfNotEmpty(j, "headerImage", category.HeaderImage);
  PutIfNotEmpty(j, "headerText", category.HeaderText);
  PutIfNotEmpty(j, "backgroundColor", category.BackgroundColor);
  PutIfNotEmpty(j, "backgroundImage", category.BackgroundImage);
  PutIfNotEmpty(j, "thumbnailImage", category.ThumbnailImage);
  // A zero price is left out and reads back as the member's default of 0, so nothing is lost. The
  // lookups below treat 0 as "no price of its own".
  if (category.Price != 0) j["price"] = JsonNumber(category.Price);
  return j;
}

OrderedJson ToJson(const Product& product) {
  OrderedJson j = OrderedJson::object();
  j["id"] = product.ID.ToString();
  j["categoryId"] = product.CategoryID.ToString();
  PutIfNotEmpty(j, "headerImage", product.HeaderImage);
  // Written even when empty, unlike the other image fields of a product.
  j["thumbnailImage"] = product.ThumbnailImage;
  PutIfNotEmpty(j, "backgroundColor", product.BackgroundColor);
  PutIfNotEmpty(j, "backgroundImage", product.BackgroundImage);
  PutIfNotEmpty(j, "productImage", product.ProductImage);
  j["configureRegion"] = ToJson(product.ConfigureRegion);
  PutIfNotEmpty(j, "sku", product.Sku);
  PutIfNotEmpty(j, "ean", product.Ean);
  return j;
}

OrderedJson ToJson(const Asset& asset) {
  OrderedJson j = OrderedJson::object();
  j["path"] = asset.Path;
  j["hash"] = asset.Hash;
  j["size"] = asset.Size;
  j["downloadUrl"] = asset.DownloadUrl;
  return j;
}

OrderedJson ToJson(const OrderKiosk& kiosk) {
  OrderedJson j = OrderedJson::object();
  j["kioskNumber"] = kiosk.KioskNumber;
  j["address"] = kiosk.Address;
  return j;
}

OrderedJson ToJson(const Manifest& manifest) {
  OrderedJson j = OrderedJson::object();
  PutIfNotEmpty(j, "version", manifest.Version);
  j["id"] = manifest.ID.ToString();
  j["name"] = manifest.Name;
  PutIfNotEmpty(j, "backgroundColor", manifest.BackgroundColor);
  PutIfNotEmpty(j, "backgroundImage", manifest.BackgroundImage);
  PutIfNotEmpty(j, "barcodeType", manifest.BarcodeType);
  PutIfNotEmpty(j, "collectionMessage", manifest.CollectionMessage);
  PutIfNotEmpty(j, "receiptLogo", manifest.ReceiptLogo);
  j["categories"] = OptionalListToJson(manifest.Categories);
  j["products"] = OptionalListToJson(manifest.Products);
  // These two lists are plain vectors, so absent and empty look the same and both leave the key
  // out, whereas the optional lists above always write theirs.
  if (!manifest.Assets.empty()) j["assets"] = ListToJson(manifest.Assets);
  if (!manifest.OrderKiosks.empty()) j["orderKiosks"] = ListToJson(manifest.OrderKiosks);
  return j;
}

OrderedJson ToJson(const ProductForReceipt& product) {
  OrderedJson j = OrderedJson::object();
  j["id"] = product.ID;
  j["name"] = product.Name;
  j["price"] = JsonNumber(product.Price);
  PutIfNotEmpty(j, "sku", product.Sku);
  PutIfNotEmpty(j, "ean", product.Ean);
  PutIfNotEmpty(j, "productImage", product.ProductImage);
  if (product.ConfigureRegion) j["configureRegion"] = ToJson(*product.ConfigureRegion);
  return j;
}

Result<Manifest> ParseManifest(std::string_view text) { return DecodeJson<Manifest>(text); }

Result<Manifest> GetManifest() { return ParseManifest(PEXA_TRY(ReadFile(kManifestPath))); }

std::string normalizeAssetPath(std::string_view path) {
  // "images/a.png" becomes "/images/a.png". The result no longer starts with "images/", so
  // applying this twice does no harm.
  if (path.starts_with("images/")) return "/" + std::string(path);
  // Empty text, absolute paths, URLs and everything else pass unchanged.
  return std::string(path);
}

void normalizeManifestAssetPaths(Manifest& manifest) {
  auto apply = [](std::string& field) { field = normalizeAssetPath(field); };
  apply(manifest.BackgroundImage);
  // An absent list is skipped rather than created, which keeps it null in the reply.
  if (manifest.Categories) {
    for (auto& c : *manifest.Categories) {
      apply(c.HeaderImage);
      apply(c.BackgroundImage);
      apply(c.ThumbnailImage);
    }
  }
  if (manifest.Products) {
    for (auto& p : *manifest.Products) {
      apply(p.HeaderImage);
      apply(p.ThumbnailImage);
      apply(p.BackgroundImage);
      apply(p.ProductImage);
    }
  }
}

Result<ProductForReceipt> GetProductDetails(const std::string& product_id) {
  auto manifest = GetManifest();
  if (!manifest) return Wrap("failed to get manifest", manifest.error());
  // Points into the local manifest, as do the category pointers below. The fields are copied into
  // the result before the manifest goes out of scope.
  const Product* product = nullptr;
  if (manifest->Products) {
    for (const auto& p : *manifest->Products) {
      // IDs are compared as text, so product_id must be spelled exactly as Uuid::ToString writes
      // it; a different letter case would not match.
      if (p.ID.ToString() == product_id) {
        product = &p;
        break;
      }
    }
  }
  if (product == nullptr) return Failf("product not found with ID: {}", product_id);

  auto find_category = [&](const Uuid& id) -> const Category* {
    if (!manifest->Categories) return nullptr;
    for (const auto& c : *manifest->Categories) {
      if (c.ID == id) return &c;
    }
    return nullptr;
  };
  std::string name;
  double price = 0;
  if (const Category* category = find_category(product->CategoryID)) {
    name = category->Name;
    // A negative price is ignored like a missing one and leaves the price at 0, which opens the
    // way to the parent.
    if (category->Price > 0) price = category->Price;
    if (price == 0 && category->ParentID) {
      if (const Category* parent = find_category(*category->ParentID)) {
        // The parent's name replaces the category's whenever this branch is reached, even if the
        // parent has no price either. With "Mugs" at 0 under "Gifts" at 12.5 the result is "Gifts"
        // at 12.5; with "Mugs" at 9 it stays "Mugs" at 9.
        name = parent->Name;
        if (parent->Price > 0) price = parent->Price;
      }
    }
  }
  if (name.empty()) name = "Custom Product";

  ProductForReceipt out;
  out.ID = product_id;
  out.Name = name;
  out.Price = price;
  out.Sku = product->Sku;
  out.Ean = product->Ean;
  // The path is passed on as the manifest holds it, without the leading slash that
  // getProductFromManifest adds.
  out.ProductImage = product->ProductImage;
  out.ConfigureRegion = product->ConfigureRegion;
  return out;
}

ProductForReceipt getProductFromManifest(const Manifest& manifest, const std::string& product_id) {
  const Product* product = nullptr;
  if (manifest.Products) {
    for (const auto& p : *manifest.Products) {
      if (p.ID.ToString() == product_id) {
        product = &p;
        break;
      }
    }
  }
  // The placeholder keeps the requested ID and a zero price, so the caller always has a product to
  // work with.
  if (product == nullptr) return ProductForReceipt{.ID = product_id, .Name = "Unknown Product", .Price = 0};

  std::string name;
  double price = 0;
  // A named empty vector lets both arms of the conditional be lvalues of the same type, so the
  // reference binds to the manifest's own list without copying it. The vector must live as long as
  // that reference.
  const std::vector<Category> none;
  const auto& categories = manifest.Categories ? *manifest.Categories : none;
  for (const auto& c : categories) {
    if (c.ID == product->CategoryID) {
      name = c.Name;
      if (c.Price > 0) price = c.Price;
      break;
    }
  }
  if (price == 0) {
    const Category* child = nullptr;
    for (const auto& c : categories) {
      // The category is looked up again, this time only accepting one with a parent, which makes
      // the dereference of ParentID below valid.
      if (c.ID == product->CategoryID && c.ParentID) {
        child = &c;
        break;
      }
    }
    const Category* parent = nullptr;
    if (child) {
      for (const auto& c : categories) {
        if (c.ID == *child->ParentID) {
          parent = &c;
          break;
        }
      }
    }
    if (parent) {
      // Here "Mugs" at 0 under "Gifts" at 12.5 gives "Mugs" at 12.5: the price comes from the
      // parent while the category keeps its own name.
      if (name.empty()) name = parent->Name;
      if (parent->Price > 0) price = parent->Price;
    }
  }
  if (name.empty()) name = "Custom Product";

  ProductForReceipt out;
  out.ID = product_id;
  out.Name = name;
  out.Price = price;
  out.Ean = product->Ean;
  out.ProductImage = normalizeAssetPath(product->ProductImage);
  out.ConfigureRegion = product->ConfigureRegion;
  return out;
}

std::shared_ptr<const std::string> ManifestReplyCache::Get() {
  // The cheap identity check comes first, and a match returns the stored text without reading the
  // file. If the identity cannot be obtained, the read below decides the outcome.
  if (auto now = StatIdentity(kManifestPath)) {
    std::lock_guard lock(mu_);
    if (reply_ && *now == identity_) return reply_;
  }
  // The lock is not held while reading and encoding, so simultaneous requests after a change may
  // each build the reply, and the last to finish is kept. Taking the identity along with the data
  // ties the stored reply to the content it was built from, not to the earlier check.
  auto content = ReadFileWithIdentity(kManifestPath);
  if (!content) return nullptr;
  auto manifest = ParseManifest(content->data);
  // A failure returns null but leaves the stored pair untouched, so the old reply is served again
  // only if the file's identity matches it once more.
  if (!manifest) return nullptr;
  normalizeManifestAssetPaths(*manifest);
  auto reply = std::make_shared<const std::string>(DumpCompact(ToJson(*manifest)));
  std::lock_guard lock(mu_);
  // Both members change under one lock, so a reader cannot pair the new identity with the old
  // text. Callers still holding the previous reply keep it alive through their shared pointer.
  identity_ = content->identity;
  reply_ = reply;
  return reply;
}

}  // namespace pexa
