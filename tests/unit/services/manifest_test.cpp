/*
 * Checks the manifest from its JSON form to the product views built on it. The first tests parse
 * documents and compare what is written back, including which fields are dropped, null or always
 * present. The next ones turn image paths into absolute ones and reload the file from a temporary
 * working directory. The last ones look up products, whose name and price come from their category
 * or its parent, and set the receipt view beside the print view of the same manifest.
 */
#include "services/manifest.h"

#include <gtest/gtest.h>

#include "services/config.h"
#include "test_catalogue.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::TempWorkDir;
using testing::WriteTextFile;

// Deviates from the written form on purpose: the top ID is in upper case, one category has an
// unknown field and its price ahead of its image, the asset size does not fit in 32 bits, and the
// second product has only its IDs. CopyTheProductFields reads this text too, so a change here
// affects both tests.
constexpr const char* kFullManifest = R"({
  "version": "v7",
  "id": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
  "name": "Demo",
  "backgroundColor": "#fff",
  "backgroundImage": "images/backgrounds/bg.jpg",
  "barcodeType": "qr",
  "collectionMessage": "Collect at the till",
  "receiptLogo": "images/logo.png",
  "categories": [
    {"id": "11111111-1111-1111-1111-111111111111", "name": "Mugs", "price": 12.5,
     "thumbnailImage": "images/thumbnails/mugs.png", "unknown": [1, 2]},
    {"id": "22222222-2222-2222-2222-222222222222", "parentId": "11111111-1111-1111-1111-111111111111",
     "name": "Tall", "headerImage": "images/headers/tall.png", "headerText": "Tall mugs", "price": 3}
  ],
  "products": [
    {"id": "33333333-3333-3333-3333-333333333333", "categoryId": "22222222-2222-2222-2222-222222222222",
     "thumbnailImage": "images/thumbnails/p.png", "productImage": "images/products/p.png",
     "configureRegion": {"x": 10, "y": 20, "width": 300, "height": 40, "color": "#112233"},
     "sku": "SKU1", "ean": "4006381333931"},
    {"id": "44444444-4444-4444-4444-444444444444", "categoryId": "11111111-1111-1111-1111-111111111111"}
  ],
  "assets": [{"path": "images/products/p.png", "hash": "h1", "size": 5000000000, "downloadUrl": "http://a/p"}],
  "orderKiosks": [{"kioskNumber": 3, "address": "http://192.0.2.5:8080"}]
})";

TEST(ManifestRecords, FullDocumentIsWrittenInFieldOrderWithOmissions) {
  auto m = ParseManifest(kFullManifest);
  ASSERT_TRUE(m) << m.error().message;
  // The comparison is exact, so field order and indentation count. The unknown field is gone and
  // the ID is in lower case. Most empty texts are left out, but the second product still gets an
  // empty "thumbnailImage" and an all-zero "configureRegion".
  EXPECT_EQ(DumpPretty(ToJson(*m)), R"({
  "version": "v7",
  "id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
  "name": "Demo",
  "backgroundColor": "#fff",
  "backgroundImage": "images/backgrounds/bg.jpg",
  "barcodeType": "qr",
  "collectionMessage": "Collect at the till",
  "receiptLogo": "images/logo.png",
  "categories": [
    {
      "id": "11111111-1111-1111-1111-111111111111",
      "name": "Mugs",
      "thumbnailImage": "images/thumbnails/mugs.png",
      "price": 12.5
    },
    {
      "id": "22222222-2222-2222-2222-222222222222",
      "parentId": "11111111-1111-1111-1111-111111111111",
      "name": "Tall",
      "headerImage": "images/headers/tall.png",
      "headerText": "Tall mugs",
      "price": 3
    }
  ],
  "products": [
    {
      "id": "33333333-3333-3333-3333-333333333333",
      "categoryId": "22222222-2222-2222-2222-222222222222",
      "thumbnailImage": "images/thumbnails/p.png",
      "productImage": "images/products/p.png",
      "configureRegion": {
        "x": 10,
        "y": 20,
        "width": 300,
        "height": 40,
        "color": "#112233"
      },
      "sku": "SKU1",
      "ean": "4006381333931"
    },
    {
      "id": "44444444-4444-4444-4444-444444444444",
      "categoryId": "11111111-1111-1111-1111-111111111111",
      "thumbnailImage": "",
      "configureRegion": {
        "x": 0,
        "y": 0,
        "width": 0,
        "height": 0
      }
    }
  ],
  "assets": [
    {
      "path": "images/products/p.png",
      "hash": "h1",
      "size": 5000000000,
      "downloadUrl": "http://a/p"
    }
  ],
  "orderKiosks": [
    {
      "kioskNumber": 3,
      "address": "http://192.0.2.5:8080"
    }
  ]
})");
  // Reading what was written gives the same record.
  auto again = ParseManifest(DumpPretty(ToJson(*m)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

// Absent and empty lists have to stay apart for categories and products: absent is written as
// null, empty as []. Assets and order kiosks are left out even when the input had them as empty
// lists.
TEST(ManifestRecords, AbsentListsAreNullEmptyListsAreEmptyAndMissingIdIsNil) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The second case also shows that a null ID reads like a missing one. In the third, reading
  // stops after the first complete JSON value.
  const Case cases[] = {
      {R"({})", R"({"id":"00000000-0000-0000-0000-000000000000","name":"","categories":null,"products":null})"},
      {R"({"categories":[],"products":[],"assets":[],"orderKiosks":[],"id":null})",
       R"({"id":"00000000-0000-0000-0000-000000000000","name":"","categories":[],"products":[]})"},
      {R"({"categories":null} trailing text is ignored)",
       R"({"id":"00000000-0000-0000-0000-000000000000","name":"","categories":null,"products":null})"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(DumpCompact(ToJson(*m)), c.out) << c.in;
  }
}

// An ID that is present has to be a valid UUID: an empty text is an error, although a missing ID
// is read as nil. Accepted forms are all written back in lower case without braces or prefix.
TEST(ManifestRecords, UuidForms) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: the document is unreadable
  };
  // Among the bad ones, the text ending in "g" has the right length but a character that is not
  // hexadecimal, the one ending in a hyphen has 36 characters with the hyphens in the wrong
  // places, and the last is one character short.
  const Case cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"", nullptr},
      {"not-a-uuid", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", nullptr},
      {"0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json doc = {{"id", c.text}};
    auto m = ParseManifest(doc.dump());
    // has_value() must agree with the table in both directions, so a bad form that is accepted
    // fails just like a good one that is refused.
    ASSERT_EQ(m.has_value(), c.written != nullptr);
    if (m) EXPECT_EQ(m->ID.ToString(), c.written);
  }
  // A malformed UUID deep inside (a product's category) makes the whole document unreadable too,
  // and so does a UUID of the wrong type.
  EXPECT_FALSE(ParseManifest(R"({"products":[{"categoryId":"xyz"}]})"));
  EXPECT_FALSE(ParseManifest(R"({"categories":[{"parentId":7}]})"));
}

TEST(ManifestRecords, WrongTypesAreDecodingErrors) {
  // Each document but the last two has one wrong type: an object for a list, a fraction or a text
  // for a whole number, a number for a text. Then come a top level that is not an object and a
  // text that is not JSON.
  for (const char* doc :
       {R"({"categories":{}})", R"({"products":[{"configureRegion":{"x":1.5}}]})", R"({"assets":[{"size":"12"}]})",
        R"({"orderKiosks":[{"kioskNumber":"1"}]})", R"({"name":3})", R"([1])", "{not json"}) {
    EXPECT_FALSE(ParseManifest(doc)) << doc;
  }
}

// The price is written even when it is 0, while empty texts and an absent region are dropped.
TEST(ManifestRecords, ProductForReceiptOmitsEmptyFieldsAndAbsentRegion) {
  ProductForReceipt p{"33333333-3333-3333-3333-333333333333", "Tall Mug", 0, "", "", "", std::nullopt};
  EXPECT_EQ(DumpCompact(ToJson(p)), R"({"id":"33333333-3333-3333-3333-333333333333","name":"Tall Mug","price":0})");
  p.Price = 15.5;
  p.Sku = "S";
  p.Ean = "E";
  p.ProductImage = "images/products/p.png";
  // The empty colour is left out of the written region, so the comparison at the end also shows
  // that a missing colour is read back as an empty one.
  p.ConfigureRegion = Region{1, 2, 3, 4, ""};
  EXPECT_EQ(DumpCompact(ToJson(p)),
            R"({"id":"33333333-3333-3333-3333-333333333333","name":"Tall Mug","price":15.5,"sku":"S","ean":"E",)"
            R"("productImage":"images/products/p.png","configureRegion":{"x":1,"y":2,"width":3,"height":4}})");
  auto back = DecodeJson<ProductForReceipt>(DumpCompact(ToJson(p)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

// Only a path that begins with exactly "images/" gets a leading slash. "/images/a.png" stays as it
// is, so applying the function twice does no harm, and "imagesx/" shows that the slash is part of
// the match.
TEST(ManifestPaths, OnlyRelativeImagePathsBecomeAbsolute) {
  const std::pair<const char*, const char*> cases[] = {
      {"images/products/a.png", "/images/products/a.png"},
      {"videos/intro.mp4", "videos/intro.mp4"},
      {"products/a.png", "products/a.png"},
      {"http://cdn.test/a.png", "http://cdn.test/a.png"},
      {"https://cdn.test/images/a.png", "https://cdn.test/images/a.png"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"/images/a.png", "/images/a.png"},
      {"", ""},
      {"imagesx/a.png", "imagesx/a.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeAssetPath(in), out) << in;
}

// Fields that are not image paths hold "images/..." values too, so a change made by value instead
// of by field would show. The receipt logo is an image, yet it must stay relative.
TEST(ManifestPaths, TheInterfacesImagesAreMadeAbsoluteAndNothingElse) {
  auto m = ParseManifest(R"({
    "backgroundImage": "images/bg.png", "receiptLogo": "images/logo.png", "backgroundColor": "images/x",
    "categories": [{"headerImage": "images/h.png", "backgroundImage": "images/b.png",
                    "thumbnailImage": "images/t.png", "headerText": "images/text"}],
    "products": [{"headerImage": "images/h.png", "thumbnailImage": "images/t.png",
                  "backgroundImage": "images/b.png", "productImage": "images/p.png", "sku": "images/s"}]})");
  ASSERT_TRUE(m);
  // The manifest is changed in place; the checks below read the same object.
  normalizeManifestAssetPaths(*m);
  EXPECT_EQ(m->BackgroundImage, "/images/bg.png");
  EXPECT_EQ(m->ReceiptLogo, "images/logo.png");
  EXPECT_EQ(m->BackgroundColor, "images/x");
  const auto& c = m->Categories->at(0);
  EXPECT_EQ(c.HeaderImage, "/images/h.png");
  EXPECT_EQ(c.BackgroundImage, "/images/b.png");
  EXPECT_EQ(c.ThumbnailImage, "/images/t.png");
  EXPECT_EQ(c.HeaderText, "images/text");
  const auto& p = m->Products->at(0);
  EXPECT_EQ(p.HeaderImage, "/images/h.png");
  EXPECT_EQ(p.ThumbnailImage, "/images/t.png");
  EXPECT_EQ(p.BackgroundImage, "/images/b.png");
  EXPECT_EQ(p.ProductImage, "/images/p.png");
  EXPECT_EQ(p.Sku, "images/s");

  // Absent lists stay absent.
  Manifest empty;
  // The lists are optional, so the function must neither reach into an absent one nor create it.
  normalizeManifestAssetPaths(empty);
  EXPECT_FALSE(empty.Categories);
}

TEST(ManifestFile, EachReadSeesTheCurrentFileAndAMissingOrDamagedOneFails) {
  TempWorkDir dir;
  auto missing = GetManifest();
  ASSERT_FALSE(missing);
  // The code tells a missing file from a damaged one, which fails below for another reason.
  EXPECT_EQ(missing.error().code, ENOENT);

  WriteTextFile(kManifestPath, R"({"name":"one"})");
  ASSERT_TRUE(GetManifest());
  EXPECT_EQ(GetManifest()->Name, "one");
  WriteTextFile(kManifestPath, R"({"name":"two"})");
  // The second name shows that nothing is kept from the earlier read: a replaced file counts from
  // the next call on.
  EXPECT_EQ(GetManifest()->Name, "two");
  WriteTextFile(kManifestPath, R"({"id":"bad"})");
  // This is valid JSON, but the malformed ID makes the whole file unreadable.
  EXPECT_FALSE(GetManifest());
}

TEST(ProductDetailsTest, NameAndPriceFromCategories) {
  TempWorkDir dir;
  auto missing = GetProductDetails("aaaaaaaa-0000-0000-0000-000000000001");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "failed to get manifest: open resources/manifest.json: no such file or directory");

  // Leaves "parentId" out unless a parent is given, so a category at the top has no such field at
  // all.
  auto cat = [](const char* id, const char* name, double price, const char* parent = nullptr) {
    Json c = {{"id", id}, {"name", name}, {"price", price}};
    if (parent) c["parentId"] = parent;
    return c;
  };
  // The number is padded to the 12 digits of a UUID's last group, so product 1 ends in
  // 000000000001.
  auto product = [](int n, const char* category) {
    return Json{{"id", fmt::format("bbbbbbbb-0000-0000-0000-{:012d}", n)}, {"categoryId", category}};
  };
  const char* top = "c0000000-0000-0000-0000-000000000001";
  const char* sub = "c0000000-0000-0000-0000-000000000002";
  const char* priced_sub = "c0000000-0000-0000-0000-000000000003";
  const char* orphan = "c0000000-0000-0000-0000-000000000004";
  const char* lost_child = "c0000000-0000-0000-0000-000000000005";
  const char* unnamed = "c0000000-0000-0000-0000-000000000006";
  const char* free_parent = "c0000000-0000-0000-0000-000000000007";
  const char* nameless = "c0000000-0000-0000-0000-000000000008";
  // Two entries share the ID of "Mugs". The first has to win, otherwise product 1 would come out
  // at 99. One category names a parent that does not exist, and product 8 names a category that
  // does not.
  Json m = {{"id", "99999999-9999-9999-9999-999999999999"},
            {"name", "x"},
            {"categories",
             {cat(top, "Mugs", 12.5), cat(sub, "Small mugs", 0, top), cat(priced_sub, "Priced", 4, top),
              cat(orphan, "Orphan", 0), cat(lost_child, "Lost child", 0, "c0000000-0000-0000-0000-0000000000ff"),
              cat(unnamed, "", 0, free_parent), cat(free_parent, "Free", 0), cat(nameless, "", 0),
              cat(top, "Second with same ID", 99)}},
            {"products",
             {product(1, top), product(2, sub), product(3, priced_sub), product(4, orphan), product(5, lost_child),
              product(6, unnamed), product(7, nameless), product(8, "c0000000-0000-0000-0000-0000000000ee")}}};
  WriteTextFile("resources/manifest.json", m.dump());

  struct Case {
    int product;
    std::string name;
    double price;
  };
  // A category without a price takes both name and price from its parent: product 2 sits in "Small
  // mugs" at 0 and becomes "Mugs" at 12.5. Product 3's category has its own price and keeps its
  // own name. If the parent cannot be found, the category's own values stand, as for product 5.
  // Without any name the result is "Custom Product".
  std::vector<Case> cases = {
      {1, "Mugs", 12.5},    {2, "Mugs", 12.5}, {3, "Priced", 4},         {4, "Orphan", 0},
      {5, "Lost child", 0}, {6, "Free", 0},    {7, "Custom Product", 0}, {8, "Custom Product", 0},
  };
  for (const auto& c : cases) {
    std::string id = fmt::format("bbbbbbbb-0000-0000-0000-{:012d}", c.product);
    auto details = GetProductDetails(id);
    ASSERT_TRUE(details.has_value()) << details.error().message;
    EXPECT_EQ(details->ID, id);
    EXPECT_EQ(details->Name, c.name) << c.product;
    EXPECT_EQ(details->Price, c.price) << c.product;
  }

  // The ID is compared as text against the lower-case form: upper case, a leading space or a bare
  // number finds nothing, and the message repeats the ID as it was given.
  for (std::string id : {"BBBBBBBB-0000-0000-0000-000000000001", " bbbbbbbb-0000-0000-0000-000000000001", "1"}) {
    auto not_found = GetProductDetails(id);
    ASSERT_FALSE(not_found.has_value()) << id;
    EXPECT_EQ(not_found.error().message, "product not found with ID: " + id);
  }
}

TEST(ProductDetailsTest, CopyTheProductFields) {
  TempWorkDir dir;
  WriteTextFile("resources/manifest.json", kFullManifest);
  auto details = GetProductDetails("33333333-3333-3333-3333-333333333333");
  ASSERT_TRUE(details.has_value()) << details.error().message;
  // The category "Tall" has a price of its own, 3, so its parent "Mugs" at 12.5 is not consulted.
  EXPECT_EQ(details->Name, "Tall");
  EXPECT_EQ(details->Price, 3);
  EXPECT_EQ(details->Sku, "SKU1");
  EXPECT_EQ(details->Ean, "4006381333931");
  // The receipt view hands on the image path as the manifest has it, without a leading slash.
  EXPECT_EQ(details->ProductImage, "images/products/p.png");
  ASSERT_TRUE(details->ConfigureRegion.has_value());
  EXPECT_EQ(*details->ConfigureRegion, (Region{10, 20, 300, 40, "#112233"}));
  auto plain = GetProductDetails("44444444-4444-4444-4444-444444444444");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->ConfigureRegion, Region{}) << "always present, all zero";
}

// The print kiosk's product view beside the order kiosk's, on the same manifest: the four ways they
// differ, and where they agree.
TEST(ProductFromManifest, DiffersFromTheReceiptViewInFourWays) {
  testing::TempWorkDir dir;
  testing::WriteTextFile(kManifestPath, testing::kTestCatalogue);
  // The print view works on this parsed manifest, while GetProductDetails reads the file again on
  // each call. The comparison holds because the file does not change in between.
  auto manifest = GetManifest();
  ASSERT_TRUE(manifest) << manifest.error().message;

  // One row holds the expected results of both views. There is a single price because the two
  // agree on it wherever the receipt view finds the product.
  struct Case {
    const char* id;
    const char* receipt_name;  // nullptr: GetProductDetails fails
    const char* print_name;
    double price;
    const char* receipt_image;
    const char* print_image;
  };
  const Case cases[] = {
      // The parent's name replaces the category's there, only fills an empty one here; the image
      // path is normalised here only.
      {"a0000000-0000-0000-0000-000000000001", "Mugs", "Classic Mugs", 12.5, "images/products/mug.png",
       "/images/products/mug.png"},
      {"a0000000-0000-0000-0000-000000000002", "Mugs", "Mugs", 12.5, "/images/products/plain.png",
       "/images/products/plain.png"},
      {"a0000000-0000-0000-0000-000000000003", "Keyrings", "Keyrings", 4.5, "", ""},
      {"a0000000-0000-0000-0000-000000000004", "Custom Product", "Custom Product", 0, "", ""},
      // An unknown product is an error there and a placeholder here; so is an ID in upper case.
      {"ffffffff-0000-0000-0000-000000000000", nullptr, "Unknown Product", 0, "", ""},
      {"A0000000-0000-0000-0000-000000000001", nullptr, "Unknown Product", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ProductForReceipt print = getProductFromManifest(*manifest, c.id);
    auto receipt = GetProductDetails(c.id);
    // The ID is returned just as it was asked for, even for the placeholder of an unknown product.
    EXPECT_EQ(print.ID, c.id);
    EXPECT_EQ(print.Name, c.print_name);
    EXPECT_EQ(print.Price, c.price);
    EXPECT_EQ(print.ProductImage, c.print_image);
    EXPECT_EQ(print.Sku, "");  // never filled here, so "sku" is never sent
    EXPECT_FALSE(ToJson(print).contains("sku"));
    // Without a receipt there is nothing to compare, so only the placeholder is checked: no
    // region, and a price that is written although it is 0.
    if (c.receipt_name == nullptr) {
      EXPECT_FALSE(receipt);
      EXPECT_FALSE(print.ConfigureRegion);
      EXPECT_EQ(DumpCompact(ToJson(print)), fmt::format(R"({{"id":"{}","name":"Unknown Product","price":0}})", c.id));
      continue;
    }
    ASSERT_TRUE(receipt) << receipt.error().message;
    EXPECT_EQ(receipt->Name, c.receipt_name);
    EXPECT_EQ(receipt->Price, c.price);
    EXPECT_EQ(receipt->ProductImage, c.receipt_image);
    // As the print view's value is empty, this holds only while each product found in the test
    // catalogue has a "sku" of its own.
    EXPECT_NE(receipt->Sku, print.Sku);
    EXPECT_EQ(print.Ean, receipt->Ean);
    // The region is always present here, all zero when the manifest gave none.
    ASSERT_TRUE(print.ConfigureRegion);
    EXPECT_EQ(print.ConfigureRegion, receipt->ConfigureRegion);
  }
}

}  // namespace
}  // namespace pexa
