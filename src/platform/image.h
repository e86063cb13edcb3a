#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pexa {

// One pixel as 16-bit channels (0..65535) with colour premultiplied by alpha; an 8-bit value v
// reads as v * 257.
struct Rgba64 {
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

// How an Image keeps its pixels. Decoders keep what the file had (straight alpha, 8 or 16 bits),
// so reading a pixel as Rgba64 gives the same values whichever file it came from.
enum class PixelLayout {
  kRGBA8,    // 4 bytes a pixel, colour premultiplied by alpha
  kNRGBA8,   // 4 bytes a pixel, straight (non-premultiplied) alpha
  kNRGBA16,  // 4 native-endian uint16 a pixel, straight alpha
};

// A raster with its origin at (0, 0), rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::kRGBA8;
  std::vector<uint8_t> pix;

  // A w x h image of the layout with every pixel zero (transparent).
  static Image New(int w, int h, PixelLayout layout = PixelLayout::kRGBA8);
  // A w x h opaque image of one 8-bit grey or colour.
  static Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

  int BytesPerPixel() const { return layout == PixelLayout::kNRGBA16 ? 8 : 4; }
  bool Empty() const { return width <= 0 || height <= 0; }

  Rgba64 At(int x, int y) const;
  // Stores a premultiplied 16-bit colour in this image's layout (rounded down to 8 bits where the
  // layout has 8).
  void Set(int x, int y, Rgba64 c);
  // Stores an 8-bit colour given with straight alpha.
  void SetNRGBA8(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
};

// Recognises PNG and JPEG by their first bytes and decodes them; anything else is refused with
// "image: unknown format".
Result<Image> DecodeImage(std::string_view data);
Result<Image> DecodePNG(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);
// Reads and decodes an image file; the open error or the decoder's error as it stands.
Result<Image> LoadImageFile(const std::string& path);

// An 8-bit RGBA PNG (straight alpha) of the image.
Result<std::string> EncodePNG(const Image& image);

// Nearest-neighbour scaling to w x h: destination (x, y) takes source (x * sw / w, y * sh / h) with
// truncating division. The result is kRGBA8.
Image ResizeNearest(const Image& src, int w, int h);

}  // namespace pexa
