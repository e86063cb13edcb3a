/*
 * Flattens an image to 8-bit grey on a white page with a 40-pixel margin and lets ZXing look for
 * one code; without a valid result, `found` stays false.
 */
#include "barcode_reader.h"

#include <cstdint>
#include <vector>

#include <ZXing/ReadBarcode.h>

namespace pexa::testing {

ReadCode ReadBarcodeImage(const Image& image) {
  constexpr int kMargin = 40;
  int w = image.width + 2 * kMargin, h = image.height + 2 * kMargin;
  std::vector<uint8_t> lum(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      Rgba64 c = image.At(x, y);
      uint32_t paper = 0xffff - c.a;
      // Colours count as premultiplied by alpha, so adding the missing alpha lays them on white: a
      // fully transparent pixel gives 65535, stored as 255. The weights sum to 1000, so the total
      // fits 32 bits.
      uint32_t l = (299 * (c.r + paper) + 587 * (c.g + paper) + 114 * (c.b + paper)) / 1000;
      lum[static_cast<size_t>(y + kMargin) * w + x + kMargin] = static_cast<uint8_t>(l >> 8);
    }
  }
  ZXing::DecodeHints hints;
  hints.setTryHarder(true);
  auto result = ZXing::ReadBarcode(ZXing::ImageView(lum.data(), w, h, ZXing::ImageFormat::Lum), hints);
  ReadCode out;
  if (!result.isValid()) return out;
  out.found = true;
  out.format = ZXing::ToString(result.format());
  out.text = result.text();
  out.ec_level = result.ecLevel();
  return out;
}

}  // namespace pexa::testing
