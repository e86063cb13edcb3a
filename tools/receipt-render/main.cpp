// receipt-render: turns a captured ESC/POS byte stream (what the kiosk writes to a receipt
// printer) into a PNG of the paper, so anyone can see what the printer would print.
//
//   receipt-render [--width 576|384] <capture-file> <output.png>
//
// Exit status: 0 rendered; 2 rendered, but the stream holds bytes outside the kiosk's command set
// (each is reported on standard error and marked in red on the paper); 1 failure.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "escpos_parser.h"
#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/image.h"

namespace pexa::receipt_render {
namespace {

using escpos_reader::Item;
using escpos_reader::Kind;

// Font A of an ESC/POS printer: 12 x 24 dot cells, 30 dots of line spacing.
constexpr int kCellWidth = 12;
constexpr int kCellHeight = 24;
constexpr int kLineSpacing = 30;
// Both margins come from y_: the Renderer starts it at this value and Finish adds it once more
// below the last item.
constexpr int kMargin = 8;  // dots of paper above the first line and below the last

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kMark{200, 0, 0};

// The paper: a fixed width, growing downwards, white until drawn on.
class Paper {
 public:
  explicit Paper(int width) : width_(width) {}
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Only ever makes the paper taller, so a caller may pass any height. Rows are stored one after
  // another at a fixed width, so resizing at the end leaves the drawn dots in place and fills new
  // rows with white.
  void Grow(int h) {
    if (h <= height_) return;
    pix_.resize(static_cast<size_t>(h) * width_ * 3, 255);
    height_ = h;
  }
  // Darkens a dot by coverage (0..255) of a colour; dots off the paper are dropped.
  void Blend(int x, int y, uint8_t coverage, Rgb ink) {
    if (x < 0 || x >= width_ || y < 0 || coverage == 0) return;
    // Drawing below the current end extends the paper, so the row exists before p is taken;
    // growing afterwards could move pix_ and leave p dangling.
    Grow(y + 1);
    uint8_t* p = &pix_[(static_cast<size_t>(y) * width_ + x) * 3];
    auto mix = [&](uint8_t& dst, uint8_t c) {
      // Keeps the darker of the old and new value, so overlapping passes don't add up. Black ink
      // at coverage 128 gives 255 - 255 * 128 / 255 = 127, and a second pass leaves it at 127.
      dst = static_cast<uint8_t>(std::min<int>(dst, 255 - (255 - c) * coverage / 255));
    };
    mix(p[0], ink.r);
    mix(p[1], ink.g);
    mix(p[2], ink.b);
  }
  Image ToImage() const {
    Image img = Image::New(width_, std::max(height_, 1), PixelLayout::kRGBA8);
    for (int i = 0; i < width_ * height_; ++i) {
      img.pix[i * 4] = pix_[i * 3];
      img.pix[i * 4 + 1] = pix_[i * 3 + 1];
      img.pix[i * 4 + 2] = pix_[i * 3 + 2];
      img.pix[i * 4 + 3] = 255;
    }
    // On paper of height 0 the loop above copies nothing, yet the image has one row; this turns it
    // opaque white.
    for (size_t i = static_cast<size_t>(width_) * height_ * 4; i < img.pix.size(); ++i) img.pix[i] = 255;
    return img;
  }

 private:
  int width_;
  int height_ = 0;
  // Three bytes per dot (red, green, blue), row by row; the size stays width_ * height_ * 3.
  std::vector<uint8_t> pix_;
};

// Malformed input never stops decoding: a bad lead byte or a broken sequence yields one U+FFFD and
// skips a single byte, so the bytes after it are tried afresh. E2 41 gives U+FFFD, then 'A'.
std::vector<char32_t> DecodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, extra is 2, so E2 & 0x0f =
    // 2, and the two continuation bytes take it to 0x82 and then 0x20AC.
    char32_t cp = extra == 0 ? c : c & (0x3f >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// One character cell waiting for its line to be printed.
struct Cell {
  char32_t cp;
  int scale;  // 1 normal, 2 double width and height
  bool bold;
  Rgb ink;
};

// Walks the items in stream order, keeping printer state between them. Text gathers in line_ and
// reaches the paper when something flushes it; y_ is the paper row where the next line, image or
// cut goes. Call Run before Finish.
class Renderer {
 public:
  Renderer(int width, FT_Face face) : paper_(width), face_(face) { y_ = kMargin; }

  int unknown = 0;
  int rasters = 0;
  int cuts = 0;

  void Run(const std::vector<Item>& items) {
    for (const auto& item : items) {
      switch (item.kind) {
        case Kind::kText:
          for (char32_t cp : DecodeUTF8(item.bytes)) Put(cp, kInk);
          break;
        case Kind::kReset:
          // Flushed before the state is cleared, so pending text is still placed with the old
          // alignment.
          FlushLine(false);
          align_ = 0;
          bold_ = false;
          mode_ = 0;
          break;
        case Kind::kHeatControl:
          break;
        case Kind::kAlign:
          // Other values, such as 3, stay as they are and are laid out as left. Nothing is flushed
          // here, so a change in mid-line moves the whole pending line.
          align_ = item.value % 48;  // 0/48 left, 1/49 centre, 2/50 right
          break;
        case Kind::kBold:
          bold_ = (item.value & 1) != 0;
          break;
        case Kind::kPrintMode:
          mode_ = item.value;
          break;
        case Kind::kLineFeed:
          FlushLine(true);
          break;
        case Kind::kCut:
          FlushLine(false);
          Cut();
          break;
        case Kind::kRaster:
          FlushLine(false);
          Raster(item);
          break;
        case Kind::kUnknown:
          ++unknown;
          // Reads the first byte, so an unknown item must not be empty; Parse emits them one byte
          // long.
          std::fprintf(stderr, "unknown byte 0x%02x at offset %zu\n", static_cast<unsigned char>(item.bytes[0]),
                       item.offset);
          // The marker goes through Put like ordinary text, taking four cells and wrapping with
          // the line. ESC d 3 shows as <1B>d<03> and counts as two unknown bytes.
          for (char ch : FmtHex(static_cast<unsigned char>(item.bytes[0]))) Put(static_cast<char32_t>(ch), kMark);
          break;
      }
    }
    FlushLine(false);
  }

  Image Finish() {
    paper_.Grow(y_ + kMargin);
    return paper_.ToImage();
  }

 private:
  static std::string FmtHex(unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<%02X>", c);
    return buf;
  }

  // Either bit doubles both directions, since a cell carries a single scale.
  int Scale() const { return (mode_ & 0x30) ? 2 : 1; }
  bool Bold() const { return bold_ || (mode_ & 0x08); }

  // Scale, weight and ink are fixed per character here, so one line can mix them; alignment is
  // read only at the flush.
  void Put(char32_t cp, Rgb ink) {
    int scale = Scale();
    // A line that would run past the paper's edge continues on the next line, as on the printer.
    if (LineWidth() + kCellWidth * scale > paper_.Width() && !line_.empty()) FlushLine(false);
    line_.push_back({cp, scale, Bold(), ink});
  }

  int LineWidth() const {
    int w = 0;
    for (const auto& c : line_) w += kCellWidth * c.scale;
    return w;
  }

  // Prints the pending line; a line feed on an empty line still feeds paper.
  void FlushLine(bool feed) {
    if (line_.empty()) {
      if (feed) y_ += kLineSpacing;
      return;
    }
    int height = kCellHeight;
    for (const auto& c : line_) height = std::max(height, kCellHeight * c.scale);
    int width = LineWidth();
    int x = align_ == 1 ? (paper_.Width() - width) / 2 : align_ == 2 ? paper_.Width() - width : 0;
    // Cells of both sizes share one baseline, set by the tallest: 20 dots below y_ for a 24-dot
    // line, 40 for a 48-dot one.
    int baseline = y_ + height - height / 6;
    for (const auto& c : line_) {
      DrawGlyph(c, x, baseline);
      x += kCellWidth * c.scale;
    }
    // A normal line advances 30 dots, a double one 48 + 6 = 54.
    y_ += std::max(kLineSpacing, height + 6);
    paper_.Grow(y_);
    line_.clear();
  }

  void DrawGlyph(const Cell& c, int cell_x, int baseline) {
    // A condensed rendering of the font fills the printer's narrow character cell.
    FT_Set_Pixel_Sizes(face_, static_cast<FT_UInt>(17 * c.scale), static_cast<FT_UInt>(kCellHeight * c.scale));
    // A character that fails to load leaves its cell blank; FlushLine still steps past it, so the
    // columns stay aligned.
    if (FT_Load_Char(face_, c.cp, FT_LOAD_RENDER) != 0) return;
    const FT_GlyphSlot g = face_->glyph;
    const FT_Bitmap& bm = g->bitmap;
    int cell_w = kCellWidth * c.scale;
    // Centres the glyph's advance in its cell; FreeType gives the advance in 1/64 pixel, hence the
    // shift. An advance of 9 in a 12-dot cell starts 1 dot in.
    int gx = cell_x + (cell_w - static_cast<int>(g->advance.x >> 6)) / 2 + g->bitmap_left;
    int gy = baseline - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      for (unsigned col = 0; col < bm.width; ++col) {
        // Rows are pitch bytes apart, which can be more than the bitmap's width.
        uint8_t v = bm.buffer[row * static_cast<unsigned>(bm.pitch) + col];
        paper_.Blend(gx + static_cast<int>(col), gy + static_cast<int>(row), v, c.ink);
        // Bold is the same glyph drawn again one dot to the right, thickening upright strokes.
        if (c.bold) paper_.Blend(gx + static_cast<int>(col) + 1, gy + static_cast<int>(row), v, c.ink);
      }
    }
  }

  void Raster(const Item& item) {
    ++rasters;
    int w = item.bytes_per_row * 8;
    if (w > paper_.Width()) {
      std::fprintf(stderr, "note: raster image at offset %zu is %d dots wide, wider than the %d-dot paper\n",
                   item.offset, w, paper_.Width());
    }
    int x0 = align_ == 1 ? (paper_.Width() - w) / 2 : align_ == 2 ? paper_.Width() - w : 0;
    // An image wider than the paper starts at the left edge, so only its right side is lost,
    // dropped by Blend.
    x0 = std::max(x0, 0);
    for (int y = 0; y < item.rows; ++y) {
      for (int x = 0; x < w; ++x) {
        auto byte = static_cast<unsigned char>(item.data[static_cast<size_t>(y) * item.bytes_per_row + x / 8]);
        // The highest bit is the leftmost dot: x = 9 tests 0x40 of the row's second byte.
        if (byte & (0x80 >> (x % 8))) paper_.Blend(x0 + x, y_ + y, 255, kInk);
      }
    }
    // Advances by the full row count, so blank rows at the bottom of an image still take up paper.
    y_ += item.rows;
    paper_.Grow(y_);
  }

  // Draws a dashed grey line two dots thick, 8 dots on and 8 off, and uses 14 dots of paper in
  // all.
  void Cut() {
    ++cuts;
    y_ += 6;
    for (int x = 0; x < paper_.Width(); ++x) {
      if ((x / 8) % 2 == 0) {
        paper_.Blend(x, y_, 255, {120, 120, 120});
        paper_.Blend(x, y_ + 1, 255, {120, 120, 120});
      }
    }
    y_ += 8;
    paper_.Grow(y_);
  }

  Paper paper_;
  // Borrowed: Main creates the face and releases it after rendering is done.
  FT_Face face_;
  int y_ = 0;
  int align_ = 0;
  bool bold_ = false;
  int mode_ = 0;
  std::vector<Cell> line_;
};

int Main(int argc, char** argv) {
  int width = 576;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--width" && i + 1 < argc) {
      width = std::atoi(argv[++i]);
    } else if (a.starts_with("--width=")) {
      width = std::atoi(a.c_str() + 8);
    } else {
      args.push_back(a);
    }
  }
  // Text that isn't a number becomes 0 in atoi and is turned away here with the other widths.
  if (args.size() != 2 || (width != 576 && width != 384)) {
    std::fprintf(stderr, "usage: receipt-render [--width 576|384] <capture-file> <output.png>\n");
    return 1;
  }
  auto stream = ReadFile(args[0]);
  if (!stream) {
    std::fprintf(stderr, "receipt-render: %s\n", stream.error().message.c_str());
    return 1;
  }
  // FreeType reads a memory face straight from this buffer without copying it, so font has to
  // outlive face.
  auto font = EmbeddedFile("fonts/LiberationSans-Bold.ttf");
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  if (!font || FT_Init_FreeType(&lib) != 0 ||
      FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(font->data()), static_cast<FT_Long>(font->size()), 0,
                         &face) != 0) {
    std::fprintf(stderr, "receipt-render: cannot load the embedded font\n");
    // lib is still null if the font was missing or FreeType failed to start; it is set when only
    // the face failed.
    if (lib) FT_Done_FreeType(lib);
    return 1;
  }
  Renderer renderer(width, face);
  renderer.Run(escpos_reader::Parse(*stream));
  Image paper = renderer.Finish();
  // The finished image holds its own pixels, so the face can go now, before the library that owns
  // it.
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  auto png = EncodePNG(paper);
  if (!png) {
    std::fprintf(stderr, "receipt-render: %s\n", png.error().message.c_str());
    return 1;
  }
  if (auto st = WriteFileAtomic(args[1], *png, 0644); !st) {
    std::fprintf(stderr, "receipt-render: %s\n", st.error().message.c_str());
    return 1;
  }
  std::printf("%s: %d x %d dots, %d raster image(s), %d cut(s), %d unknown byte(s)\n", args[1].c_str(), paper.width,
              paper.height, renderer.rasters, renderer.cuts, renderer.unknown);
  return renderer.unknown > 0 ? 2 : 0;
}

}  // namespace
}  // namespace pexa::receipt_render

int main(int argc, char** argv) { return pexa::receipt_render::Main(argc, argv); }
