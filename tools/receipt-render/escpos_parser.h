#pragma once

// Splits a captured ESC/POS byte stream into the commands the kiosk sends. Shared by
// receipt-render and the tests that read receipts back from capture files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"

namespace pexa::escpos_reader {

enum class Kind {
  kText,         // printable bytes (UTF-8 passes through as it stands)
  kReset,        // ESC @
  kHeatControl,  // ESC 7 n1 n2 n3
  kAlign,        // ESC a n
  kBold,         // ESC E n
  kPrintMode,    // ESC ! n
  kLineFeed,     // LF
  kCut,          // GS V n
  kRaster,       // GS v 0 m xL xH yL yH rows
  kUnknown,      // anything else, byte by byte or an unknown sequence
};

struct Item {
  Kind kind = Kind::kUnknown;
  size_t offset = 0;      // where the item starts in the stream
  std::string bytes;      // the item's bytes as they stand (for a raster: the header only)
  int value = 0;          // the parameter of Align, Bold, PrintMode and Cut
  int bytes_per_row = 0;  // raster only
  int rows = 0;           // raster only
  std::string data;       // raster rows, bytes_per_row * rows bytes
};

inline std::vector<Item> Parse(std::string_view s) {
  std::vector<Item> items;
  size_t i = 0;
  auto unknown = [&](size_t n) {
    items.push_back({Kind::kUnknown, i, std::string(s.substr(i, n))});
    i += n;
  };
  auto command = [&](Kind kind, size_t n, int value = 0) {
    items.push_back({kind, i, std::string(s.substr(i, n)), value});
    i += n;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t left = s.size() - i;
    if (c == 0x0a) {
      command(Kind::kLineFeed, 1);
    } else if (c == 0x1b && left >= 2) {
      char op = s[i + 1];
      if (op == '@') {
        command(Kind::kReset, 2);
      } else if (op == '7' && left >= 5) {
        command(Kind::kHeatControl, 5);
      } else if ((op == 'a' || op == 'E' || op == '!') && left >= 3) {
        Kind kind = op == 'a' ? Kind::kAlign : op == 'E' ? Kind::kBold : Kind::kPrintMode;
        command(kind, 3, static_cast<unsigned char>(s[i + 2]));
      } else {
        unknown(1);
      }
    } else if (c == 0x1d && left >= 3 && s[i + 1] == 'V') {
      command(Kind::kCut, 3, static_cast<unsigned char>(s[i + 2]));
    } else if (c == 0x1d && left >= 8 && s[i + 1] == 'v' && s[i + 2] == '0') {
      int bpr = static_cast<unsigned char>(s[i + 4]) | (static_cast<unsigned char>(s[i + 5]) << 8);
      int rows = static_cast<unsigned char>(s[i + 6]) | (static_cast<unsigned char>(s[i + 7]) << 8);
      size_t need = 8 + static_cast<size_t>(bpr) * rows;
      if (s[i + 3] != 0 || left < need) {
        unknown(1);  // another raster mode, or a stream cut short inside the image
      } else {
        Item item{Kind::kRaster, i, std::string(s.substr(i, 8))};
        item.bytes_per_row = bpr;
        item.rows = rows;
        item.data = std::string(s.substr(i + 8, need - 8));
        items.push_back(item);
        i += need;
      }
    } else if (c >= 0x20 && c != 0x7f) {
      size_t j = i;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == 0x7f) break;
        ++j;
      }
      command(Kind::kText, j - i);
    } else {
      unknown(1);
    }
  }
  return items;
}

// The raster as an opaque black-on-white image, one pixel per dot (padding columns included).
inline Image RasterImage(const Item& item) {
  Image img = Image::Filled(item.bytes_per_row * 8, item.rows, 255, 255, 255);
  for (int y = 0; y < item.rows; ++y) {
    for (int x = 0; x < item.bytes_per_row * 8; ++x) {
      auto byte = static_cast<unsigned char>(item.data[static_cast<size_t>(y) * item.bytes_per_row + x / 8]);
      if (byte & (0x80 >> (x % 8))) img.SetNRGBA8(x, y, 0, 0, 0, 255);
    }
  }
  return img;
}

inline std::vector<Item> Rasters(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (const auto& item : items) {
    if (item.kind == Kind::kRaster) out.push_back(item);
  }
  return out;
}

}  // namespace pexa::escpos_reader
