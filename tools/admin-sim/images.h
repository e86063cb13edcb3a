#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace adminsim {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Parses "#rrggbb"; anything else gives black.
Rgba ParseHexColor(const std::string& text);
Rgba Mix(Rgba a, Rgba b, double t);

// A small RGBA canvas for drawing the demo catalogue's pictures.
class Canvas {
 public:
  Canvas(int width, int height, Rgba fill = {});
  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

  void Set(int x, int y, Rgba c);
  // Vertical gradient from top to bottom colour.
  void VerticalGradient(Rgba top, Rgba bottom);
  void FillRect(int x, int y, int w, int h, Rgba c);
  void FillRoundRect(int x, int y, int w, int h, int radius, Rgba c);
  void FillEllipse(int cx, int cy, int rx, int ry, Rgba c);
  // A ring between two radii.
  void FillRing(int cx, int cy, int outer, int inner, Rgba c);
  void FillTriangle(int x0, int y0, int x1, int y1, int x2, int y2, Rgba c);
  // Diagonal stripes, for backgrounds that are visibly not flat.
  void Stripes(int period, Rgba c);

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
};

pexa::Result<std::string> EncodePng(const Canvas& canvas);
pexa::Result<std::string> EncodeJpeg(const Canvas& canvas, int quality = 85);

}  // namespace adminsim
