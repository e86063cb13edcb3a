#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/error.h"

namespace pexa {

// 8-bit pixels with straight alpha (4 channels) or without alpha (3 channels), rows tightly packed.
struct PngRows {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 4;
};

// Streams a PNG of the rows into an open file. `level` is zlib's 0..9: a file that lives only
// until another program has read it wants a low one.
Status WritePNGFile(std::FILE* file, const PngRows& rows, int level);

}  // namespace pexa
