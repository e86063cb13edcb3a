#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace pexa {

// A view of 8-bit RGBA pixels with colour premultiplied by alpha, rows `stride` bytes apart.
struct RgbaPixels {
  uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

struct Rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

class FontFace;

// A parsed TrueType font, shared read-only between threads. Faces made from it belong to one
// thread each. The font data must outlive the font (embedded data does).
class Font {
 public:
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Parses the font; the error text is FreeType's reason.
  static Result<std::shared_ptr<const Font>> Parse(std::string_view data);

  // The font at `size` points at 72 dpi (so `size` is also the em height in pixels), fully hinted.
  Result<FontFace> NewFace(int size) const;

 private:
  friend class FontFace;
  Font() = default;
  struct Library;
  std::string_view data_;
  Library* library_ = nullptr;
};

class FontFace {
 public:
  FontFace(FontFace&& other) noexcept;
  FontFace& operator=(FontFace&& other) noexcept;
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  ~FontFace();

  int size() const { return size_; }

  // Sum of the glyphs' advances and kerning of the UTF-8 text, in 1/64 pixel.
  int64_t MeasureText26Dot6(std::string_view text) const;
  // The same, rounded up to whole pixels.
  int MeasureText(std::string_view text) const;

  // Draws the text with its baseline's left end at (x, y), blending the colour into the pixels by
  // each glyph's anti-aliased coverage. Only the pixels' edges clip it.
  void DrawText(RgbaPixels dst, int x, int y, Rgba8 colour, std::string_view text) const;

 private:
  friend class Font;
  FontFace(const Font* font, void* face, int size) : font_(font), face_(face), size_(size) {}
  void Release();
  const Font* font_ = nullptr;
  void* face_ = nullptr;  // FT_Face
  int size_ = 0;
};

}  // namespace pexa
