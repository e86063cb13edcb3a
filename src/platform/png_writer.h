#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/error.h"

namespace pexa {

// An image handed to the writer one row at a time: `row(y)` gives row y's 8-bit pixels, with
// straight alpha (4 channels) or without alpha (3 channels). Rows are asked for in order, and a
// row's memory need only stay valid until the next call.
struct PngRows {
  int width = 0;
  int height = 0;
  int channels = 4;
  std::function<const uint8_t*(int y)> row;
};

// Streams a PNG into an open file without holding a second copy of the image. `level` is zlib's
// 0..9: a file that lives only until another program has read it wants a low one.
Status WritePNGFile(std::FILE* file, const PngRows& rows, int level);

// The same encoding into memory.
Result<std::string> EncodePNGRows(const PngRows& rows, int level);

// zlib's default trade-off between time and size.
inline constexpr int kDefaultPNGLevel = 6;

}  // namespace pexa
