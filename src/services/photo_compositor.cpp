/*
 * Draws a text onto a product picture and saves the result as a PNG for printing.
 * CompositeProductImage loads the picture, turns it into premultiplied RGBA, lets DrawRegionText
 * size, place and blend the text, and hands the pixels to WritePhotoFile, which converts them back
 * to straight colour row by row. The font is the one shared state: the first PhotoFont call parses
 * it and keeps the outcome. Whoever receives a path must remove the file behind it;
 * RemovePrintJobLeftovers deletes by name pattern, so it has to run before the first job starts.
 */
#include "services/photo_compositor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/png_writer.h"
#include "services/config.h"
#include "services/manifest.h"

namespace pexa {
namespace {

constexpr std::string_view kFontName = "fonts/LiberationSans-Bold.ttf";
// The file lives only until the spooler has copied it: favour speed over size.
constexpr int kPngLevel = 1;

std::once_flag g_font_once;
// Written just inside PhotoFont's call_once and read after it, so callers on several threads need
// no further lock.
Result<std::shared_ptr<const Font>> g_font = Fail("font not loaded");

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs two characters, which parseHexColor's length check ensures. One bad digit zeroes the whole
// pair: "1F" gives 1 * 16 + 15 = 31, but "1G" gives 0, not 16.
uint8_t HexPair(std::string_view s) {
  int hi = HexDigit(s[0]), lo = HexDigit(s[1]);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<uint8_t>(hi * 16 + lo);
}

bool IsOpaque(RgbaPixels canvas) {
  for (int y = 0; y < canvas.height; ++y) {
    const uint8_t* p = canvas.pix + y * canvas.stride;
    for (int x = 0; x < canvas.width; ++x) {
      if (p[x * 4 + 3] != 255) return false;
    }
  }
  return true;
}

// The canvas's rows for the PNG writer, one converted row at a time: RGB when every pixel is
// opaque (a quarter less to compress), else straight RGBA.
PngRows PngRowsOf(RgbaPixels canvas, std::vector<uint8_t>& buffer) {
  const bool opaque = IsOpaque(canvas);
  const int channels = opaque ? 3 : 4;
  buffer.resize(static_cast<size_t>(canvas.width) * channels);
  // The row function refers to buffer and points into the canvas, so both must outlive it, and
  // each call overwrites the row returned before.
  return PngRows{canvas.width, canvas.height, channels, [canvas, opaque, &buffer](int y) -> const uint8_t* {
                   const uint8_t* p = canvas.pix + y * canvas.stride;
                   uint8_t* o = buffer.data();
                   for (int x = 0; x < canvas.width; ++x, p += 4) {
                     if (opaque) {
                       o[0] = p[0], o[1] = p[1], o[2] = p[2];
                       o += 3;
                       continue;
                     }
                     uint32_t a = p[3];
                     // Alpha 0 must stay out of the division below, and at 255 straight and
                     // premultiplied colour are the same.
                     if (a == 255 || a == 0) {
                       o[0] = a ? p[0] : 0, o[1] = a ? p[1] : 0, o[2] = a ? p[2] : 0;
                     } else {
                       // Undoes the premultiplication, with a / 2 added to round to nearest: 64 at
                       // alpha 128 gives (16320 + 64) / 128 = 128. The result fits a byte as long
                       // as no colour exceeds its alpha, which premultiplied pixels guarantee.
                       o[0] = static_cast<uint8_t>((p[0] * 255u + a / 2) / a);
                       o[1] = static_cast<uint8_t>((p[1] * 255u + a / 2) / a);
                       o[2] = static_cast<uint8_t>((p[2] * 255u + a / 2) / a);
                     }
                     o[3] = static_cast<uint8_t>(a);
                     o += 4;
                   }
                   return buffer.data();
                 }};
}

// The image as 8-bit RGBA with premultiplied colour, the layout the text is blended into.
Image ToRgba8Canvas(Image image) {
  if (image.layout == PixelLayout::kRGBA8) return image;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  if (image.layout == PixelLayout::kNRGBA8) {
    // Premultiply in place: same size, and most product pictures are opaque anyway.
    uint8_t* p = image.pix.data();
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      // Unsigned 32 bits are just enough for the products below, at most 65535 * 65535. A value of
      // 200 at alpha 128 becomes 51400 * 32896 / 65535 = 25800, whose top 8 bits are 100.
      uint32_t a = p[3];
      if (a == 255) continue;
      // As Image::At does: 16-bit premultiplication, then the top 8 bits.
      p[0] = static_cast<uint8_t>(p[0] * 257u * (a * 257u) / 0xffff >> 8);
      p[1] = static_cast<uint8_t>(p[1] * 257u * (a * 257u) / 0xffff >> 8);
      p[2] = static_cast<uint8_t>(p[2] * 257u * (a * 257u) / 0xffff >> 8);
    }
    image.layout = PixelLayout::kRGBA8;
    return image;
  }
  // Other layouts are read through Image::At, whose 16-bit channels are cut to their top 8 bits,
  // into a new image.
  Image canvas = Image::New(image.width, image.height, PixelLayout::kRGBA8);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      Rgba64 c = image.At(x, y);
      uint8_t* d = canvas.pix.data() + (static_cast<size_t>(y) * image.width + x) * 4;
      d[0] = static_cast<uint8_t>(c.r >> 8), d[1] = static_cast<uint8_t>(c.g >> 8);
      d[2] = static_cast<uint8_t>(c.b >> 8), d[3] = static_cast<uint8_t>(c.a >> 8);
    }
  }
  return canvas;
}

}  // namespace

// Both failures become null, which ParsePhotoFont takes as "no fallback", so a missing font file
// does not stop the program.
std::shared_ptr<const Font> LoadFallbackFont(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return nullptr;
  auto font = Font::ParseOwned(std::move(*data));
  return font ? *font : nullptr;
}

Result<std::shared_ptr<const Font>> ParsePhotoFont(std::optional<std::string_view> data,
                                                   std::shared_ptr<const Font> fallback) {
  if (!data) return Failf("failed to load embedded font: open {}: file does not exist", kFontName);
  auto font = Font::Parse(*data, std::move(fallback));
  if (!font) return Wrap("failed to parse embedded font", font.error());
  return font;
}

Result<std::shared_ptr<const Font>> PhotoFont() {
  // A failed parse is kept as well: later calls get the same error and do not try again. Callers
  // arriving during the first parse wait for it.
  std::call_once(g_font_once, [] {
    g_font = ParsePhotoFont(EmbeddedFile(kFontName), LoadFallbackFont(std::string(kFallbackFontPath)));
  });
  return g_font;
}

Status LoadPhotoFont() {
  PEXA_TRY(PhotoFont());
  return Ok();
}

Rgba8 parseHexColor(std::string_view colour) {
  if (colour.starts_with('#')) colour.remove_prefix(1);
  if (colour.size() != 6) return Rgba8{0, 0, 0, 255};
  return Rgba8{HexPair(colour.substr(0, 2)), HexPair(colour.substr(2, 2)), HexPair(colour.substr(4, 2)), 255};
}

// A binary search, which relies on text getting no narrower as the size grows. From 10 to 200 it
// tries 105 first; with a max_height of 60 that is too tall, so 57 comes next.
int findOptimalFontSize(const Font& font, std::string_view text, int max_width, int max_height, int min_size,
                        int max_size) {
  // Starting best at min_size makes that the answer when nothing fits, so the caller may get a
  // size that overflows the region.
  int best = min_size, low = min_size, high = max_size;
  while (low <= high) {
    int mid = (low + high) / 2;
    bool fits = mid <= max_height;
    // The height test comes first, so no face is built for a size that is too tall. A face that
    // cannot be made counts as not fitting.
    if (fits) {
      auto face = font.NewFace(mid);
      fits = face && face->MeasureText(text) <= max_width;
    }
    if (!fits) {
      high = mid - 1;
    } else {
      best = mid;
      low = mid + 1;
    }
  }
  return best;
}

int findOptimalFontSize(std::string_view text, int max_width, int max_height, int min_size, int max_size) {
  auto font = PhotoFont();
  if (!font) return min_size;
  return findOptimalFontSize(**font, text, max_width, max_height, min_size, max_size);
}

TextOrigin BaselineOrigin(int region_x, int region_y, int region_width, int region_height, int text_width, int size) {
  // A region at x 100, y 50, 300 wide and 100 high, with text 200 wide at size 40, gives x = 100 +
  // 50 = 150 and y = 50 + 70 = 120. Text wider than the region makes the x offset negative and
  // sticks out on both sides.
  return TextOrigin{region_x + (region_width - text_width) / 2, region_y + (region_height + size) / 2};
}

std::string_view CompositedText(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // True at the first byte of character 101, so the cut never splits a UTF-8 sequence.
    if (chars++ == kMaxCompositedChars) return text.substr(0, i);
  }
  return text;
}

Result<PlacedText> DrawRegionText(RgbaPixels canvas, int region_x, int region_y, int region_width, int region_height,
                                  std::string_view text, Rgba8 colour) {
  auto font = PEXA_TRY(PhotoFont());
  // Shortened before measuring, so that the search, the centring and the drawing all work on the
  // same text.
  text = CompositedText(text);
  PlacedText placed;
  placed.size = findOptimalFontSize(*font, text, region_width, region_height, 10, 200);
  auto face = font->NewFace(placed.size);
  if (!face) return Wrap("failed to create font face", face.error());
  placed.width = face->MeasureText(text);
  placed.origin = BaselineOrigin(region_x, region_y, region_width, region_height, placed.width, placed.size);
  face->DrawText(canvas, placed.origin.x, placed.origin.y, colour, text);
  return placed;
}

Result<std::string> CompositeProductImage(const std::string& image_path, const Region& region, std::string_view text,
                                          std::string_view colour) {
  if (image_path.empty()) return Fail("no product image specified");
  if (text.empty()) return Fail("no customer name specified");
  auto joined = JoinWithin(kResourcesDir, image_path);
  if (!joined) {
    return Failf("failed to load product image {}: {}", JoinPath(kResourcesDir, image_path), joined.error().message);
  }
  auto image = LoadImageFile(*joined);
  if (!image) return Failf("failed to load product image {}: {}", *joined, image.error().message);
  Image canvas = ToRgba8Canvas(std::move(*image));
  // A view into canvas, which must stay alive and unresized until WritePhotoFile is done.
  RgbaPixels pixels{canvas.pix.data(), canvas.width, canvas.height, static_cast<size_t>(canvas.width) * 4};
  PEXA_TRY(DrawRegionText(pixels, region.X, region.Y, region.Width, region.Height, text, parseHexColor(colour)));
  return WritePhotoFile(pixels);
}

int RemovePrintJobLeftovers() {
  std::error_code ec;
  int removed = 0;
  // Paths are gathered first and removed afterwards, because it is unspecified whether a directory
  // iterator notices changes made while it runs.
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(kPrintJobsDir), ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("photo-") && name.ends_with(".png") && entry.is_regular_file(ec))
      doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    if (std::filesystem::remove(path, ec)) ++removed;
  }
  return removed;
}

Result<std::string> WritePhotoFile(RgbaPixels canvas) {
  const std::string dir(kPrintJobsDir);
  if (auto st = MakeDirs(dir); !st) return Wrap("failed to create print-jobs directory", st.error());
  // mkstemps replaces the six X in place, so path then holds the real name; its argument 4 is the
  // length of ".png".
  std::string path = JoinPath(dir, "photo-XXXXXX.png");
  // mkstemps opens with O_EXCL under a fresh random name, so concurrent jobs never share a file.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Wrap("failed to create temp file", PathError("open", path, errno).error());
  (void)::fchmod(fd, 0644);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // Saved at once, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Wrap("failed to create temp file", PathError("open", path, err).error());
  }
  // An empty canvas is refused here rather than at the top, so it takes the same close and unlink
  // path as an encoding error.
  Status st = canvas.width > 0 && canvas.height > 0 ? Ok() : Fail("png: invalid image size");
  if (st) {
    std::vector<uint8_t> buffer;
    st = WritePNGFile(file, PngRowsOf(canvas, buffer), kPngLevel);
  }
  // Closes the descriptor too, and runs even after a failed write. Buffered bytes may reach the
  // disk just now, so its result counts, but an earlier error takes precedence.
  int close_rc = std::fclose(file);
  if (st && close_rc != 0) st = PathError("close", path, errno);
  if (!st) {
    ::unlink(path.c_str());
    return Wrap("failed to encode PNG", st.error());
  }
  return path;
}

}  // namespace pexa
