#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

  // Parses the font; the error text is FreeType's reason. A character the font has no glyph for
  // is drawn from the fallback font when it has one, and left out when neither has it: never the
  // empty box of a missing glyph.
  static Result<std::shared_ptr<const Font>> Parse(std::string_view data,
                                                   std::shared_ptr<const Font> fallback = nullptr);
  // The same for data the font keeps itself (a font file read at start).
  static Result<std::shared_ptr<const Font>> ParseOwned(std::string data);

  // The font at `size` points at 72 dpi (so `size` is also the em height in pixels), fully hinted.
  Result<FontFace> NewFace(int size) const;

 private:
  friend class FontFace;
  Font() = default;
  Result<std::shared_ptr<const Font>> ParseInto(std::string_view data, std::shared_ptr<const Font> fallback,
                                                std::shared_ptr<Font> self);
  struct Library;
  std::string owned_;
  std::string_view data_;
  Library* library_ = nullptr;
  std::shared_ptr<const Font> fallback_;
};

class FontFace {
 public:
  FontFace(FontFace&& other) noexcept;
  FontFace& operator=(FontFace&& other) noexcept;
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  ~FontFace();

  int PixelSize() const { return size_; }

  // Sum of the glyphs' advances and kerning of the UTF-8 text, in 1/64 pixel.
  int64_t MeasureText26Dot6(std::string_view text) const;
  // The same, rounded up to whole pixels.
  int MeasureText(std::string_view text) const;

  // Draws the text with its baseline's left end at (x, y), blending the colour into the pixels by
  // each glyph's anti-aliased coverage. Only the pixels' edges clip it.
  void DrawText(RgbaPixels dst, int x, int y, Rgba8 colour, std::string_view text) const;

  // The characters of the text that neither this font nor its fallback has a glyph for.
  std::u32string MissingGlyphs(std::string_view text) const;

 private:
  friend class Font;
  FontFace(const Font* font, void* face, int size) : font_(font), face_(face), size_(size) {}
  void Release();
  void* FallbackFace() const;  // FT_Face, or null
  const Font* font_ = nullptr;
  void* face_ = nullptr;  // FT_Face
  int size_ = 0;
  std::unique_ptr<FontFace> fallback_;  // the fallback font at the same size
};

}  // namespace pexa
