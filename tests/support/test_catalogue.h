#pragma once

namespace pexa::testing {

// The catalogue the unit tests of receipts, photos, order replies and the print kiosk's product view
// share, as a manifest file's text. Product 2222 comes first and has no picture (the test receipt
// takes the first product; the test photo the first with a picture and a region); 3333 is a mug with
// a picture, SKU, EAN and a region; 4444 has a picture but a zero region; the a000 products sit under
// sub-categories (one named, one unnamed) of "Mugs", under "Keyrings" and under an unknown category.
inline constexpr const char* kTestCatalogue = R"({"version": "v1", "categories": [
  {"id": "11111111-1111-1111-1111-111111111111", "name": "Mugs", "price": 12.5},
  {"id": "20000000-0000-0000-0000-000000000000", "parentId": "11111111-1111-1111-1111-111111111111", "name": "Classic Mugs"},
  {"id": "30000000-0000-0000-0000-000000000000", "parentId": "11111111-1111-1111-1111-111111111111", "name": ""},
  {"id": "40000000-0000-0000-0000-000000000000", "name": "Keyrings", "price": 4.5}],
 "products": [
  {"id": "22222222-2222-2222-2222-222222222222", "categoryId": "11111111-1111-1111-1111-111111111111",
   "sku": "CARD-01", "configureRegion": {"x": 0, "y": 0, "width": 0, "height": 0}},
  {"id": "33333333-3333-3333-3333-333333333333", "categoryId": "11111111-1111-1111-1111-111111111111",
   "productImage": "images/mug.png", "sku": "MUG-01", "ean": "5901234123457",
   "configureRegion": {"x": 10, "y": 150, "width": 280, "height": 40}},
  {"id": "44444444-4444-4444-4444-444444444444", "categoryId": "11111111-1111-1111-1111-111111111111",
   "productImage": "images/mug.png", "configureRegion": {"x": 0, "y": 0, "width": 0, "height": 0}},
  {"id": "a0000000-0000-0000-0000-000000000001", "categoryId": "20000000-0000-0000-0000-000000000000",
   "productImage": "images/products/mug.png", "sku": "MUG-01", "ean": "5901234123457",
   "configureRegion": {"x": 10, "y": 150, "width": 280, "height": 40, "color": "#112233"}},
  {"id": "a0000000-0000-0000-0000-000000000002", "categoryId": "30000000-0000-0000-0000-000000000000",
   "productImage": "/images/products/plain.png", "sku": "MUG-02"},
  {"id": "a0000000-0000-0000-0000-000000000003", "categoryId": "40000000-0000-0000-0000-000000000000",
   "sku": "KEY-01"},
  {"id": "a0000000-0000-0000-0000-000000000004", "categoryId": "90000000-0000-0000-0000-000000000000", "sku": "X"}]})";

}  // namespace pexa::testing
