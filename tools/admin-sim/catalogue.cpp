/*
 * Builds a complete demo catalogue in memory: a JSON manifest plus the picture files it refers to.
 * Two fixed tables describe the categories and products, and a shape in each row selects the
 * drawing, the text region and the SKU family. The generator walks the tables in order, draws and
 * encodes each picture, stores it in the file list and writes its path into the manifest.
 * Identifiers are hashed from the site and the slug, with no clock or random source involved, so
 * the same options give the same ids. The first error ends the run and is returned in place of the
 * catalogue.
 */
#include "catalogue.h"

#include <cstdint>

#include <fmt/format.h>

#include "images.h"
#include "platform/files.h"

namespace adminsim {

using pexa::OrderedJson;

namespace {

// Mixes the text in byte by byte, xor first and then a multiplication that wraps modulo 2^64. The
// seed alters the starting value, so one text can give two different hashes. Changing either
// constant changes every id in the catalogue.
std::uint64_t Fnv1a(const std::string& text, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  // The unsigned type keeps bytes above 127 from being sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A new shape needs a case in RegionOf and in DrawProduct, and a look at the SKU family, which
// falls back to MUG.
enum class Shape { kMug, kTravelMug, kTShirt, kKeyring };

// The category must equal a slug in kCategories: categoryId is hashed from this text without a
// lookup, so a typing error would give an id that no category has.
struct ProductSpec {
  const char* slug;
  const char* category;  // slug of its category
  Shape shape;
  const char* color;             // the product's own colour
  const char* region_color;      // text colour inside the configure region
  const char* background_color;  // screen styling; empty: none
  bool header;
  // Needs a background_color as well, because the background picture is drawn from that colour.
  bool background;
};

// The parent is turned into an id by hashing its slug, so it too must be spelled exactly as in the
// parent's own row.
struct CategorySpec {
  const char* slug;
  const char* name;
  const char* parent;  // empty: a root
  double price;        // 0: none (the receipt takes the parent's)
  const char* color;
  const char* header_text;
  bool header;
  bool background;
  Shape shape;
};

// One root with sub-categories; prices sit on some leaves and only on the parent for others.
const CategorySpec kCategories[] = {
    {"gifts", "Personalised Gifts", "", 0, "#1d2433", "Make it yours", true, false, Shape::kMug},
    {"mugs", "Mugs", "gifts", 12.5, "#c0392b", "Pick a mug", true, false, Shape::kMug},
    {"classic-mugs", "Classic Mugs", "mugs", 0, "#e67e22", "", false, false, Shape::kMug},
    {"travel-mugs", "Travel Mugs", "mugs", 16, "#2980b9", "Coffee to go", false, true, Shape::kTravelMug},
    {"t-shirts", "T-Shirts", "gifts", 14.99, "#27ae60", "Wear your name", true, false, Shape::kTShirt},
    {"kids-t-shirts", "Kids T-Shirts", "t-shirts", 9.99, "#f1c40f", "", false, false, Shape::kTShirt},
    {"adult-t-shirts", "Adult T-Shirts", "t-shirts", 0, "#16a085", "", false, false, Shape::kTShirt},
    {"keyrings", "Keyrings", "gifts", 4.5, "#8e44ad", "Small and personal", false, false, Shape::kKeyring},
};

// The position of a row sets the number in its SKU and EAN. A row inserted in the middle renumbers
// all that follow, while their ids stay, as those depend on the slug.
const ProductSpec kProducts[] = {
    {"white-mug", "classic-mugs", Shape::kMug, "#fdfdfd", "#1a1a1a", "", false, false},
    {"black-mug", "classic-mugs", Shape::kMug, "#222222", "#ffffff", "#f4e9dc", false, false},
    {"red-mug", "classic-mugs", Shape::kMug, "#b22222", "#ffd700", "", false, false},
    {"steel-travel-mug", "travel-mugs", Shape::kTravelMug, "#9ea7ad", "#0b0b0b", "", true, false},
    {"blue-travel-mug", "travel-mugs", Shape::kTravelMug, "#1f4e9c", "#ffffff", "#dfe9f7", false, true},
    {"yellow-kids-tee", "kids-t-shirts", Shape::kTShirt, "#f7d51d", "#1d3c8f", "", false, false},
    {"green-kids-tee", "kids-t-shirts", Shape::kTShirt, "#3aa655", "#ffffff", "", false, false},
    {"navy-tee", "adult-t-shirts", Shape::kTShirt, "#1b2a49", "#f0f0f0", "#e8ebf2", true, false},
    {"grey-tee", "adult-t-shirts", Shape::kTShirt, "#8c8c8c", "#000000", "", false, false},
    {"round-keyring", "keyrings", Shape::kKeyring, "#c8a165", "#3b2412", "", false, false},
    {"silver-keyring", "keyrings", Shape::kKeyring, "#c0c0c0", "#202020", "", false, false},
    {"pink-keyring", "keyrings", Shape::kKeyring, "#e75480", "#ffffff", "", false, false},
};

// A rectangle in pixels, given by its top left corner and its size.
struct Box {
  int x, y, w, h;
};

// Turns fractions of the picture into pixels, cutting off the decimals. The mug's text region in a
// 600 by 900 picture becomes x 144, y 396, width 252 and height 144.
Box Scale(double x, double y, double w, double h, int width, int height) {
  return {static_cast<int>(x * width), static_cast<int>(y * height), static_cast<int>(w * width),
          static_cast<int>(h * height)};
}

// The part of the picture that receives the customer's text.
Box RegionOf(Shape shape, int w, int h) {
  // Each region lies inside the body that DrawProduct paints for the same shape. The two sets of
  // fractions have to be changed together, or the text would run off the product.
  switch (shape) {
    case Shape::kMug:
      return Scale(0.24, 0.44, 0.42, 0.16, w, h);
    case Shape::kTravelMug:
      return Scale(0.34, 0.46, 0.32, 0.14, w, h);
    case Shape::kTShirt:
      return Scale(0.33, 0.38, 0.34, 0.16, w, h);
    case Shape::kKeyring:
      return Scale(0.27, 0.47, 0.46, 0.14, w, h);
  }
  return {0, 0, 0, 0};
}

// Paints from back to front, so the order of the calls matters: later shapes cover earlier ones.
// Sizes are derived from the canvas, which lets the same code serve thumbnails and full pictures.
void DrawProduct(Canvas& c, Shape shape, Rgba color, Rgba backdrop) {
  int w = c.Width(), h = c.Height();
  c.VerticalGradient(Mix(backdrop, {255, 255, 255, 255}, 0.6), backdrop);
  Rgba shade = Mix(color, {0, 0, 0, 255}, 0.25);
  Rgba shadow{0, 0, 0, 40};
  switch (shape) {
    case Shape::kMug: {
      Box body = Scale(0.2, 0.32, 0.5, 0.42, w, h);
      c.FillEllipse(w / 2, body.y + body.h + h / 40, body.w / 2 + w / 20, h / 40, shadow);
      // The handle is a ring centred on the right edge of the body, which is painted next and
      // hides its inner half. At 600 by 900 the radii are 94 and 74; the minimum of 4 pixels keeps
      // the handle visible on small canvases.
      c.FillRing(body.x + body.w, body.y + body.h / 2, body.h / 4, body.h / 4 - std::max(4, w / 30), shade);
      c.FillRoundRect(body.x, body.y, body.w, body.h, w / 20, color);
      c.FillEllipse(body.x + body.w / 2, body.y, body.w / 2, h / 60 + 1, shade);
      break;
    }
    case Shape::kTravelMug: {
      Box body = Scale(0.3, 0.2, 0.4, 0.62, w, h);
      c.FillEllipse(w / 2, body.y + body.h + h / 50, body.w / 2 + w / 20, h / 50, shadow);
      c.FillRoundRect(body.x, body.y, body.w, body.h, w / 25, color);
      // The lid sticks out by w/40 on both sides and overlaps the top of the body: at a height of
      // 900 it starts 30 pixels above it and is 64 high.
      c.FillRoundRect(body.x - w / 40, body.y - h / 30, body.w + w / 20, h / 14, w / 40, shade);
      break;
    }
    case Shape::kTShirt: {
      Box body = Scale(0.27, 0.25, 0.46, 0.55, w, h);
      // Each sleeve shares its upright side with the edge of the body, so no gap shows between
      // them.
      c.FillTriangle(body.x, body.y, body.x - w / 6, body.y + h / 7, body.x, body.y + h / 5, color);
      c.FillTriangle(body.x + body.w, body.y, body.x + body.w + w / 6, body.y + h / 7, body.x + body.w, body.y + h / 5,
                     color);
      c.FillRect(body.x, body.y, body.w, body.h, color);
      // The neckline is not cut out but painted over the shirt in a tone close to the backdrop.
      c.FillEllipse(w / 2, body.y, w / 12, h / 30 + 1, Mix(backdrop, {255, 255, 255, 255}, 0.45));
      c.FillRect(body.x, body.y + body.h - h / 80, body.w, h / 80 + 1, shade);
      break;
    }
    case Shape::kKeyring: {
      Box tag = Scale(0.2, 0.38, 0.6, 0.32, w, h);
      // The ring's centre is h/20 above the tag and its radius is h/14, so its lower end reaches
      // into the tag, which then covers it.
      c.FillRing(w / 2, tag.y - h / 20, h / 14, h / 14 - std::max(3, w / 60), {150, 150, 150, 255});
      c.FillRoundRect(tag.x, tag.y, tag.w, tag.h, w / 12, color);
      c.FillEllipse(w / 2, tag.y + h / 30, w / 40 + 1, w / 40 + 1, Mix(backdrop, {255, 255, 255, 255}, 0.5));
      break;
    }
  }
}

}  // namespace

// Fills the UUID from two hashes of the same name. The fixed 4 marks the version, and 8 plus the
// top two bits of the second hash gives 8, 9, a or b, the digits allowed for the variant; top bits
// 10, for example, give a.
std::string NameUuid(const std::string& name) {
  std::uint64_t a = Fnv1a(name, 0), b = Fnv1a(name, 0x9e3779b97f4a7c15ull);
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:x}{:03x}-{:012x}", std::uint32_t(a >> 32),
                     std::uint32_t(a >> 16) & 0xffff, std::uint32_t(a) & 0xfff, 8 + (b >> 62),
                     std::uint32_t(b >> 48) & 0xfff, b & 0xffffffffffffull);
}

// Weights the digits 1 and 3 in turn and adds what is missing to the next multiple of ten. For
// 590123400101 the sum is 11 + 3 * 15 = 56, so the digit is 4. The outer remainder turns a 10 into
// 0 when the sum already ends in 0. The input must be exactly twelve digits, as nothing here
// checks it.
std::string WithEanCheckDigit(const std::string& twelve) {
  int sum = 0;
  for (size_t i = 0; i < twelve.size(); ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

pexa::Result<DemoCatalogue> GenerateDemoCatalogue(const DemoOptions& options) {
  DemoCatalogue out;
  // Cannot fail; it returns a status so that the two encoders below can pass its result straight
  // on.
  auto add = [&](const std::string& path, std::string data) -> pexa::Status {
    out.files.push_back({path, std::move(data)});
    return pexa::Ok();
  };
  const int w = options.product_width, h = options.product_height;
  // The site is part of the hashed name, so two sites get different ids for the same slug. The
  // prefixes such as "category/" keep a category and a product with equal slugs apart.
  auto uuid = [&](const std::string& what) { return NameUuid(options.site + "/" + what); };

  auto jpeg = [&](const std::string& path, const Canvas& canvas) -> pexa::Status {
    auto data = EncodeJpeg(canvas);
    if (!data) return std::unexpected(data.error());
    return add(path, std::move(*data));
  };
  auto png = [&](const std::string& path, const Canvas& canvas) -> pexa::Status {
    auto data = EncodePng(canvas);
    if (!data) return std::unexpected(data.error());
    return add(path, std::move(*data));
  };
  // The size parameters hide the outer w and h on purpose of scale: headers and backgrounds have
  // their own sizes, independent of the product picture.
  auto backdrop = [](const char* hex, int w, int h) {
    Canvas c(w, h);
    Rgba base = ParseHexColor(hex);
    c.VerticalGradient(Mix(base, {255, 255, 255, 255}, 0.35), Mix(base, {0, 0, 0, 255}, 0.35));
    // The stripe size follows the width, 100 for a header of 1200 and 45 for a background of 540,
    // but does not drop below 8.
    c.Stripes(std::max(8, w / 12), {255, 255, 255, 28});
    return c;
  };

  // This JSON type keeps insertion order, so the order of the assignments is the order of keys in
  // the manifest.
  OrderedJson m;
  m["version"] = "1";
  m["id"] = uuid("catalogue");
  m["name"] = "Demo Site";
  m["backgroundColor"] = "#1d2433";
  m["backgroundImage"] = "images/backgrounds/main.jpg";
  m["barcodeType"] = "qr";
  m["collectionMessage"] = "Please take this receipt to the counter to collect your order.";
  m["receiptLogo"] = "images/receipt-logo.png";
  if (auto st = jpeg("images/backgrounds/main.jpg", backdrop("#1d2433", 540, 960)); !st)
    return std::unexpected(st.error());
  {
    // Starts fully transparent and is stored as PNG, because JPEG has no alpha channel.
    Canvas logo(200, 100, {0, 0, 0, 0});
    // A frame, a ring and two bars in black on transparency, as receipts print them.
    logo.FillRect(4, 4, 192, 10, {0, 0, 0, 255});
    logo.FillRect(4, 86, 192, 10, {0, 0, 0, 255});
    logo.FillRect(4, 4, 10, 92, {0, 0, 0, 255});
    logo.FillRect(186, 4, 10, 92, {0, 0, 0, 255});
    logo.FillRing(60, 50, 26, 14, {0, 0, 0, 255});
    logo.FillRect(100, 30, 70, 12, {0, 0, 0, 255});
    logo.FillRect(100, 58, 50, 12, {0, 0, 0, 255});
    if (auto st = png("images/receipt-logo.png", logo); !st) return std::unexpected(st.error());
  }

  OrderedJson categories = OrderedJson::array();
  for (const auto& def : kCategories) {
    OrderedJson c;
    std::string slug = def.slug;
    c["id"] = uuid("category/" + slug);
    // A root has an empty parent and gets no parentId key at all.
    if (*def.parent) c["parentId"] = uuid(std::string("category/") + def.parent);
    c["name"] = def.name;
    if (def.header) {
      std::string path = "images/headers/" + slug + ".jpg";
      if (auto st = jpeg(path, backdrop(def.color, 1200, 300)); !st) return std::unexpected(st.error());
      c["headerImage"] = path;
    }
    if (*def.header_text) c["headerText"] = def.header_text;
    c["backgroundColor"] = def.color;
    if (def.background) {
      std::string path = "images/backgrounds/" + slug + ".jpg";
      if (auto st = jpeg(path, backdrop(def.color, 540, 960)); !st) return std::unexpected(st.error());
      c["backgroundImage"] = path;
    }
    {
      std::string path = "images/thumbnails/category-" + slug + ".jpg";
      Canvas thumb(300, 300);
      DrawProduct(thumb, def.shape, ParseHexColor(def.color), ParseHexColor("#eeeeee"));
      if (auto st = jpeg(path, thumb); !st) return std::unexpected(st.error());
      c["thumbnailImage"] = path;
    }
    // A price of 0 leaves the key out, so that it reads as "not set here" and not as free. Classic
    // Mugs, for example, has none while its parent Mugs has 12.5.
    if (def.price > 0) c["price"] = pexa::JsonNumber(def.price);
    categories.push_back(std::move(c));
  }
  m["categories"] = std::move(categories);

  OrderedJson products = OrderedJson::array();
  // Raised at the start of each round, so numbering begins at 1.
  int index = 0;
  for (const auto& def : kProducts) {
    ++index;
    std::string slug = def.slug;
    OrderedJson p;
    p["id"] = uuid("product/" + slug);
    p["categoryId"] = uuid(std::string("category/") + def.category);
    if (def.header) {
      std::string path = "images/headers/" + slug + ".jpg";
      if (auto st = jpeg(path, backdrop(def.color, 1200, 300)); !st) return std::unexpected(st.error());
      p["headerImage"] = path;
    }
    Rgba color = ParseHexColor(def.color);
    // The grey fallback is used for drawing only; a product without its own background colour gets
    // no backgroundColor key below.
    Rgba bg = ParseHexColor(*def.background_color ? def.background_color : "#e6e6e6");
    {
      std::string path = "images/thumbnails/" + slug + ".jpg";
      Canvas thumb(300, 300);
      DrawProduct(thumb, def.shape, color, bg);
      if (auto st = jpeg(path, thumb); !st) return std::unexpected(st.error());
      p["thumbnailImage"] = path;
    }
    if (*def.background_color) p["backgroundColor"] = def.background_color;
    if (def.background) {
      std::string path = "images/backgrounds/" + slug + ".jpg";
      if (auto st = jpeg(path, backdrop(def.background_color, 540, 960)); !st) return std::unexpected(st.error());
      p["backgroundImage"] = path;
    }
    {
      std::string path = "images/products/" + slug + ".png";
      Canvas picture(w, h);
      DrawProduct(picture, def.shape, color, bg);
      if (auto st = png(path, picture); !st) return std::unexpected(st.error());
      p["productImage"] = path;
    }
    // Must use the same width and height as the product picture, since the region is stated in
    // that picture's pixels.
    Box r = RegionOf(def.shape, w, h);
    p["configureRegion"] =
        OrderedJson{{"x", r.x}, {"y", r.y}, {"width", r.w}, {"height", r.h}, {"color", def.region_color}};
    std::string family = def.shape == Shape::kTShirt ? "TEE" : def.shape == Shape::kKeyring ? "KEY" : "MUG";
    // The number runs on across families: navy-tee is the eighth row and becomes PX-TEE-008.
    p["sku"] = fmt::format("PX-{}-{:03}", family, index);
    // Seven fixed digits and five padded ones make the twelve that the check digit needs; the
    // first product uses 00101.
    p["ean"] = WithEanCheckDigit(fmt::format("5901234{:05}", 100 + index));
    products.push_back(std::move(p));
  }
  m["products"] = std::move(products);

  // An empty path skips the video, but a path that cannot be read fails the whole catalogue. The
  // video goes only into the file list; no manifest key set here refers to it.
  if (!options.video_file.empty()) {
    auto data = pexa::ReadFile(options.video_file);
    if (!data) return std::unexpected(data.error());
    add("videos/welcome.mp4", std::move(*data));
  }
  out.manifest = std::move(m);
  return out;
}

}  // namespace adminsim
