/*
 * Draws simple pictures in memory and encodes them as PNG or JPEG. Shapes work out which pixels
 * they cover and pass each to one setter, which clips and blends; the gradient writes its rows
 * directly instead. The finished canvas is handed to an encoder, which reads its rows of four
 * bytes per pixel and returns the file as a string.
 */
#include "images.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <spng.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include "platform/png_writer.h"

namespace adminsim {

Rgba ParseHexColor(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return {};
  // stoi throws on text that does not start with a hex digit, which the catch below turns into
  // black.
  auto hex = [&](size_t i) { return static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)); };
  try {
    return {hex(1), hex(3), hex(5), 255};
  } catch (...) {
    return {};
  }
}

Rgba Mix(Rgba a, Rgba b, double t) {
  // The difference is taken as int, so it may be negative. Halfway from 0 to 255 is 127.5, which
  // rounds to 128.
  auto lerp = [t](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(std::lround(x + (y - x) * t)); };
  return {lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b), lerp(a.a, b.a)};
}

Canvas::Canvas(int width, int height, Rgba fill)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 4) {
  FillRect(0, 0, width, height, fill);
}

void Canvas::Set(int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  auto* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
  // An opaque colour replaces the pixel, which skips the floating-point work for most drawing.
  if (c.a == 255) {
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
    return;
  }
  // Source-over blending.
  double a = c.a / 255.0;
  double da = p[3] / 255.0;
  // Colours are stored without alpha multiplied in, so the sum is divided by the resulting alpha.
  // Value 200 at alpha 128 over an opaque 100 gives about 150. If both are fully transparent, the
  // result is 0 instead of a division by zero.
  double out = a + da * (1 - a);
  auto blend = [&](std::uint8_t s, std::uint8_t d) {
    return out <= 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(std::lround((s * a + d * da * (1 - a)) / out));
  };
  p[0] = blend(c.r, p[0]);
  p[1] = blend(c.g, p[1]);
  p[2] = blend(c.b, p[2]);
  p[3] = static_cast<std::uint8_t>(std::lround(out * 255));
}

void Canvas::VerticalGradient(Rgba top, Rgba bottom) {
  for (int y = 0; y < height_; ++y) {
    // Dividing by height - 1 makes the last row exactly the bottom colour; a single row would
    // divide by zero, so it takes the top one.
    Rgba c = Mix(top, bottom, height_ > 1 ? double(y) / (height_ - 1) : 0);
    for (int x = 0; x < width_; ++x) {
      auto* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
}

void Canvas::FillRect(int x, int y, int w, int h, Rgba c) {
  for (int yy = std::max(0, y); yy < std::min(height_, y + h); ++yy) {
    for (int xx = std::max(0, x); xx < std::min(width_, x + w); ++xx) Set(xx, yy, c);
  }
}

void Canvas::FillRoundRect(int x, int y, int w, int h, int radius, Rgba c) {
  // Limits the radius to half the shorter side: a 10 by 6 box with radius 8 gets 3.
  radius = std::min({radius, w / 2, h / 2});
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      int dx = 0, dy = 0;
      if (xx < x + radius) dx = x + radius - xx;
      if (xx >= x + w - radius) dx = xx - (x + w - radius - 1);
      if (yy < y + radius) dy = y + radius - yy;
      if (yy >= y + h - radius) dy = yy - (y + h - radius - 1);
      // Both distances are non-zero only in the corners. With radius 3 the outermost pixel has 9 +
      // 9 > 9 and is left out, while edge pixels have one distance of 0 and pass.
      if (dx * dx + dy * dy <= radius * radius) Set(xx, yy, c);
    }
  }
}

void Canvas::FillEllipse(int cx, int cy, int rx, int ry, Rgba c) {
  if (rx <= 0 || ry <= 0) return;
  for (int yy = cy - ry; yy <= cy + ry; ++yy) {
    for (int xx = cx - rx; xx <= cx + rx; ++xx) {
      double nx = double(xx - cx) / rx, ny = double(yy - cy) / ry;
      if (nx * nx + ny * ny <= 1.0) Set(xx, yy, c);
    }
  }
}

void Canvas::FillRing(int cx, int cy, int outer, int inner, Rgba c) {
  for (int yy = cy - outer; yy <= cy + outer; ++yy) {
    for (int xx = cx - outer; xx <= cx + outer; ++xx) {
      int d2 = (xx - cx) * (xx - cx) + (yy - cy) * (yy - cy);
      if (d2 <= outer * outer && d2 >= inner * inner) Set(xx, yy, c);
    }
  }
}

void Canvas::FillTriangle(int x0, int y0, int x1, int y1, int x2, int y2, Rgba c) {
  int minx = std::min({x0, x1, x2}), maxx = std::max({x0, x1, x2});
  int miny = std::min({y0, y1, y2}), maxy = std::max({y0, y1, y2});
  auto edge = [](int ax, int ay, int bx, int by, int px, int py) {
    return static_cast<long>(bx - ax) * (py - ay) - static_cast<long>(by - ay) * (px - ax);
  };
  for (int y = miny; y <= maxy; ++y) {
    for (int x = minx; x <= maxx; ++x) {
      long e0 = edge(x0, y0, x1, y1, x, y), e1 = edge(x1, y1, x2, y2, x, y), e2 = edge(x2, y2, x0, y0, x, y);
      // Accepting either sign makes the order of the corners irrelevant; a pixel on an edge gives
      // 0 and is drawn.
      if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) Set(x, y, c);
    }
  }
}

void Canvas::Stripes(int period, Rgba c) {
  if (period <= 1) return;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      // With period 8, sums 0 to 3 are painted and 4 to 7 skipped. A period of 1 would divide by
      // zero, hence the check above.
      if (((x + y) / (period / 2)) % 2 == 0) Set(x, y, c);
    }
  }
}

pexa::Result<std::string> EncodePng(const Canvas& canvas) {
  const auto& px = canvas.Pixels();
  const size_t stride = static_cast<size_t>(canvas.Width()) * 4;
  pexa::PngRows rows{canvas.Width(), canvas.Height(), 4,
                     [&](int y) { return px.data() + static_cast<size_t>(y) * stride; }};
  // Fast rather than small: the demo catalogue is generated at every start.
  return pexa::EncodePNGRows(rows, 1);
}

pexa::Result<std::string> EncodeJpeg(const Canvas& canvas, int quality) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return pexa::Fail("jpeg: cannot create encoder");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(handle, canvas.Pixels().data(), canvas.Width(), 0, canvas.Height(), TJPF_RGBA, &buf, &len,
                       TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::string out;
  std::string error;
  if (rc != 0) {
    // The message belongs to the encoder, so it is copied before tjDestroy.
    error = tjGetErrorStr2(handle);
  } else {
    out.assign(reinterpret_cast<const char*>(buf), len);
  }
  // TurboJPEG allocated the buffer, so its own function must free it, after the copy into out.
  tjFree(buf);
  tjDestroy(handle);
  if (rc != 0) return pexa::Fail("jpeg: " + error);
  return out;
}

}  // namespace adminsim
