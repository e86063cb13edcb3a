/*
 * Opens font data with FreeType, measures UTF-8 text and blends it into RGBA pixels. A font holds
 * the data and its own FreeType library with a mutex; each face is opened from that same data and
 * keeps a plain pointer to its font, so the font must outlive its faces. Measuring and drawing run
 * the same glyph walk with the same hinting, so a measured width matches the distance the pen
 * travels when drawing. Where a font has a fallback, each face carries a second face of the same
 * size from it.
 */
#include "platform/font.h"

#include <algorithm>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace pexa {

// FreeType allows faces of one library to be used on different threads, but creating and
// releasing faces must be serialised.
struct Font::Library {
  FT_Library ft = nullptr;
  std::mutex mutex;
};

namespace {

std::string FreeTypeErrorText(FT_Error err) {
  const char* text = FT_Error_String(err);
  // FreeType gives null here when it was built without error texts, and the number is reported
  // instead.
  if (text) {
    std::string s(text);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  }
  return fmt::format("freetype error {:#x}", err);
}

// Next code point of a UTF-8 text; a malformed sequence yields U+FFFD and skips one byte.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as malformed, which also keeps the reads
  // below inside the text.
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead byte. For E2 82 AC the value goes 0x2, 0x82,
  // 0x20AC, the euro sign.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is looked at again as a
      // possible start and a letter there is not lost.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Walks the text's glyphs with the hinted advance and grid-fitted kerning, calling
// visit(glyph slot, pen x in 26.6) before advancing past each. A glyph the face lacks comes from
// the fallback face (without kerning against its neighbours); one neither has is left out.
template <typename Visit>
int64_t WalkGlyphs(FT_Face face, FT_Face fallback, std::string_view text, FT_Int32 load_flags, Visit&& visit) {
  const bool kerning = FT_HAS_KERNING(face);
  int64_t pen = 0;
  FT_UInt prev = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextCodePoint(text, i);
    FT_Face from = face;
    FT_UInt index = FT_Get_Char_Index(face, cp);
    if (index == 0) {
      from = fallback;
      index = fallback ? FT_Get_Char_Index(fallback, cp) : 0;
      // `prev` stays as it was, so the glyphs on either side of a left-out character are kerned
      // against each other.
      if (index == 0) continue;
    }
    if (from == face && prev != 0 && kerning) {
      FT_Vector delta{};
      if (FT_Get_Kerning(face, prev, index, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
    }
    // Glyph indices mean something only within their own face, so a fallback glyph resets this to
    // 0 and the next glyph gets no kerning.
    prev = from == face ? index : 0;
    if (FT_Load_Glyph(from, index, load_flags) != 0) continue;
    visit(from->glyph, pen);
    pen += from->glyph->advance.x;
  }
  return pen;
}

// Rounds to the nearest whole number: 25600 gives 25727 / 255 = 100. The largest product, 255 *
// 255, gives 255, so the result fits a byte.
inline uint8_t Div255(uint32_t v) { return static_cast<uint8_t>((v + 127) / 255); }

}  // namespace

Font::~Font() {
  if (library_) {
    // FreeType frees the library's remaining faces along with it, so no FontFace of this font may
    // still be alive.
    FT_Done_FreeType(library_->ft);
    delete library_;
  }
}

Result<std::shared_ptr<const Font>> Font::ParseOwned(std::string data) {
  std::shared_ptr<Font> font(new Font());
  font->owned_ = std::move(data);
  // The view must be of the member, not the parameter. The font is on the heap and cannot be
  // copied, so the view stays valid for the font's life.
  return font->ParseInto(font->owned_, nullptr, font);
}

Result<std::shared_ptr<const Font>> Font::Parse(std::string_view data, std::shared_ptr<const Font> fallback) {
  std::shared_ptr<Font> font(new Font());
  return font->ParseInto(data, std::move(fallback), font);
}

Result<std::shared_ptr<const Font>> Font::ParseInto(std::string_view data, std::shared_ptr<const Font> fallback,
                                                    std::shared_ptr<Font> self) {
  Font* font = this;
  font->fallback_ = std::move(fallback);
  font->library_ = new Library();
  if (FT_Error err = FT_Init_FreeType(&font->library_->ft)) {
    delete font->library_;
    // Cleared so that the destructor does not shut down a library that was never initialised.
    // Later failures need no such step, as the destructor then cleans up.
    font->library_ = nullptr;
    return Fail(FreeTypeErrorText(err));
  }
  font->data_ = data;
  // Parse once now so a broken font is found at start rather than at the first photo.
  FT_Face face = nullptr;
  if (FT_Error err = FT_New_Memory_Face(font->library_->ft, reinterpret_cast<const FT_Byte*>(data.data()),
                                        static_cast<FT_Long>(data.size()), 0, &face)) {
    return Fail(FreeTypeErrorText(err));
  }
  bool scalable = FT_IS_SCALABLE(face);
  // This face was only a trial; NewFace opens its own from the same data.
  FT_Done_Face(face);
  if (!scalable) return Fail("not a scalable font");
  return std::shared_ptr<const Font>(std::move(self));
}

Result<FontFace> Font::NewFace(int size) const {
  if (size <= 0) return Failf("invalid font size {}", size);
  FT_Face face = nullptr;
  {
    // The lock must end with this block: a failure below destroys `result`, whose Release takes
    // the same mutex and would deadlock.
    std::lock_guard lock(library_->mutex);
    if (FT_Error err = FT_New_Memory_Face(library_->ft, reinterpret_cast<const FT_Byte*>(data_.data()),
                                          static_cast<FT_Long>(data_.size()), 0, &face)) {
      return Fail(FreeTypeErrorText(err));
    }
  }
  // The face is wrapped at once so that each return below releases it.
  FontFace result(this, face, size);
  // A width of 0 means the same as the height. Size 24 is passed as 1536, in 1/64 point.
  if (FT_Error err = FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size) * 64, 72, 72)) {
    return Fail(FreeTypeErrorText(err));
  }
  if (fallback_) {
    auto other = fallback_->NewFace(size);
    if (!other) return Wrap("fallback font", other.error());
    // The second face points to the fallback font, which this font's shared pointer keeps alive.
    result.fallback_ = std::make_unique<FontFace>(std::move(*other));
  }
  return result;
}

FontFace::FontFace(FontFace&& other) noexcept
    : font_(std::exchange(other.font_, nullptr)),
      face_(std::exchange(other.face_, nullptr)),
      size_(other.size_),
      fallback_(std::move(other.fallback_)) {}

FontFace& FontFace::operator=(FontFace&& other) noexcept {
  if (this != &other) {
    // Frees only the main face; the old fallback face goes when `fallback_` is assigned below.
    Release();
    font_ = std::exchange(other.font_, nullptr);
    face_ = std::exchange(other.face_, nullptr);
    size_ = other.size_;
    fallback_ = std::move(other.fallback_);
  }
  return *this;
}

FontFace::~FontFace() { Release(); }

void FontFace::Release() {
  if (face_) {
    std::lock_guard lock(font_->library_->mutex);
    FT_Done_Face(static_cast<FT_Face>(face_));
    face_ = nullptr;
  }
}

int64_t FontFace::MeasureText26Dot6(std::string_view text) const {
  return WalkGlyphs(static_cast<FT_Face>(face_), static_cast<FT_Face>(FallbackFace()), text,
                    FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL, [](FT_GlyphSlot, int64_t) {});
}

int FontFace::MeasureText(std::string_view text) const {
  // A sum of 64 gives 1 pixel, 65 gives 2 and -65 gives -1.
  int64_t w = MeasureText26Dot6(text);
  // Ceiling division that also holds for a negative sum (kerning alone).
  return static_cast<int>(w >= 0 ? (w + 63) / 64 : -((-w) / 64));
}

void FontFace::DrawText(RgbaPixels dst, int x, int y, Rgba8 colour, std::string_view text) const {
  const int64_t origin = static_cast<int64_t>(x) * 64;
  WalkGlyphs(static_cast<FT_Face>(face_), static_cast<FT_Face>(FallbackFace()), text,
             FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL | FT_LOAD_RENDER, [&](FT_GlyphSlot glyph, int64_t pen) {
               const FT_Bitmap& bm = glyph->bitmap;
               // A space has an empty bitmap. Returning skips only the blending, as the walk
               // advances the pen afterwards.
               if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.width == 0 || bm.rows == 0) return;
               // Hinted advances and kerning are whole pixels, so the pen stays on the grid.
               int64_t left = ((origin + pen + 32) >> 6) + glyph->bitmap_left;
               int64_t top = static_cast<int64_t>(y) - glyph->bitmap_top;
               // Clips the glyph to the pixels. With left = -3 and a width of 10, columns 0 to 6
               // are drawn and `cov` starts 3 columns in; a glyph wholly outside leaves an empty
               // range.
               int64_t x0 = std::max<int64_t>(left, 0);
               int64_t x1 = std::min<int64_t>(left + bm.width, dst.width);
               int64_t y0 = std::max<int64_t>(top, 0);
               int64_t y1 = std::min<int64_t>(top + bm.rows, dst.height);
               for (int64_t py = y0; py < y1; ++py) {
                 const uint8_t* cov = bm.buffer + (py - top) * bm.pitch + (x0 - left);
                 uint8_t* p = dst.pix + py * dst.stride + x0 * 4;
                 for (int64_t px = x0; px < x1; ++px, ++cov, p += 4) {
                   uint32_t m = *cov;
                   if (m == 0) continue;
                   // Coverage is scaled by the colour's own alpha: 128 with alpha 128 gives 64.
                   uint32_t a = colour.a == 255 ? m : Div255(m * colour.a);
                   uint32_t keep = 255 - a;
                   // `colour` is not premultiplied, so multiplying by `a` does that here. Red 200
                   // at a = 128 over 100 gives (25600 + 12700) / 255, which is 150.
                   p[0] = Div255(colour.r * a + p[0] * keep);
                   p[1] = Div255(colour.g * a + p[1] * keep);
                   p[2] = Div255(colour.b * a + p[2] * keep);
                   // The second term is at most 255 - a, so the sum cannot overflow the byte.
                   p[3] = static_cast<uint8_t>(a + Div255(p[3] * keep));
                 }
               }
             });
}

// Only one level is used: a fallback font's own fallback is not consulted.
void* FontFace::FallbackFace() const { return fallback_ ? fallback_->face_ : nullptr; }

// Uses the same lookups as WalkGlyphs, so it lists what drawing would leave out for want of a
// glyph. A repeated character is listed each time, and malformed bytes count as U+FFFD.
std::u32string FontFace::MissingGlyphs(std::string_view text) const {
  std::u32string missing;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextCodePoint(text, i);
    if (FT_Get_Char_Index(static_cast<FT_Face>(face_), cp) != 0) continue;
    if (fallback_ && FT_Get_Char_Index(static_cast<FT_Face>(FallbackFace()), cp) != 0) continue;
    missing.push_back(cp);
  }
  return missing;
}

}  // namespace pexa
