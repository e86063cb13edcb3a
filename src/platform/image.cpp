/*
 * Holds the pixel access, decoding, encoding and scaling of in-memory rasters. DecodeImage picks a
 * decoder by the leading bytes, and the decoder fills an Image in the layout that suits its
 * source. From there At and Set are the meeting point: they translate any layout to and from
 * premultiplied 16-bit channels, so EncodePNG and ResizeNearest need no knowledge of how the
 * pixels are stored.
 */
#include "platform/image.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <spng.h>
#include <turbojpeg.h>

#include "platform/files.h"
#include "platform/png_writer.h"

namespace pexa {

Image Image::New(int w, int h, PixelLayout layout) {
  Image img;
  // Negative sizes become 0, which yields an image that Empty() reports and that owns no pixels.
  img.width = w < 0 ? 0 : w;
  img.height = h < 0 ? 0 : h;
  img.layout = layout;
  // The cast comes first so that the whole product is computed in size_t and not in int.
  img.pix.assign(static_cast<size_t>(img.width) * img.height * img.BytesPerPixel(), 0);
  return img;
}

Image Image::Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img = New(w, h, PixelLayout::kNRGBA8);
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = a;
  }
  return img;
}

Rgba64 Image::At(int x, int y) const {
  // Reading outside the image gives transparent black, and Set ignores such writes, so callers may
  // step over the edge.
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  size_t off = (static_cast<size_t>(y) * width + x) * BytesPerPixel();
  const uint8_t* p = pix.data() + off;
  switch (layout) {
    case PixelLayout::kRGBA8:
      return {p[0] * 257u, p[1] * 257u, p[2] * 257u, p[3] * 257u};
    case PixelLayout::kNRGBA8: {
      uint32_t a = p[3] * 257u;
      // Premultiplying fits in 32 bits, since 65535 * 65535 is below 2^32. For red 200 with alpha
      // 128: 51400 * 32896 / 65535 = 25800.
      return {p[0] * 257u * a / 0xffff, p[1] * 257u * a / 0xffff, p[2] * 257u * a / 0xffff, a};
    }
    case PixelLayout::kNRGBA16: {
      uint16_t c[4];
      // The pixels live in a byte vector, so the 16-bit channels are copied out rather than read
      // through a cast pointer.
      std::memcpy(c, p, sizeof c);
      uint32_t a = c[3];
      return {c[0] * a / 0xffff, c[1] * a / 0xffff, c[2] * a / 0xffff, a};
    }
  }
  return {};
}

void Image::Set(int x, int y, Rgba64 c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  size_t off = (static_cast<size_t>(y) * width + x) * BytesPerPixel();
  uint8_t* p = pix.data() + off;
  // Undoes the premultiplication done in At: 25800 with alpha 32896 gives 51398, whose high byte
  // is 200 again. Zero alpha must be caught before the division. A channel is expected not to
  // exceed c.a; otherwise the quotient no longer fits in 16 bits.
  auto unpremul = [&](uint32_t v) -> uint32_t {
    if (c.a == 0xffff) return v;
    if (c.a == 0) return 0;
    return v * 0xffff / c.a;
  };
  switch (layout) {
    case PixelLayout::kRGBA8:
      // Taking the high byte reverses the widening by 257: 200 * 257 = 51400, and 51400 >> 8 =
      // 200.
      p[0] = static_cast<uint8_t>(c.r >> 8);
      p[1] = static_cast<uint8_t>(c.g >> 8);
      p[2] = static_cast<uint8_t>(c.b >> 8);
      p[3] = static_cast<uint8_t>(c.a >> 8);
      return;
    case PixelLayout::kNRGBA8:
      p[0] = static_cast<uint8_t>(unpremul(c.r) >> 8);
      p[1] = static_cast<uint8_t>(unpremul(c.g) >> 8);
      p[2] = static_cast<uint8_t>(unpremul(c.b) >> 8);
      p[3] = static_cast<uint8_t>(c.a >> 8);
      return;
    case PixelLayout::kNRGBA16: {
      uint16_t v[4] = {static_cast<uint16_t>(unpremul(c.r)), static_cast<uint16_t>(unpremul(c.g)),
                       static_cast<uint16_t>(unpremul(c.b)), static_cast<uint16_t>(c.a)};
      std::memcpy(p, v, sizeof v);
      return;
    }
  }
}

// Widens and premultiplies first because Set accepts only premultiplied colour; Set then divides
// the alpha out again for the straight layouts.
void Image::SetNRGBA8(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint32_t a16 = a * 257u;
  Set(x, y, {r * 257u * a16 / 0xffff, g * 257u * a16 / 0xffff, b * 257u * a16 / 0xffff, a16});
}

namespace {

constexpr std::string_view kPNGMagic("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJPEGMagic("\xff\xd8\xff", 3);

// Lets the decoder return early on any error without leaking the context.
struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngDeleter>;

std::unexpected<Error> SpngError(int rc) { return Failf("png: {}", spng_strerror(rc)); }

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

// Adobe's APP14 segment: files that carry it (nearly every CMYK JPEG) store the inks inverted.
bool HasAdobeMarker(std::string_view data) {
  // Skips the two-byte start-of-image marker, so pos stands on the first segment.
  size_t pos = 2;
  while (pos + 4 <= data.size() && static_cast<uint8_t>(data[pos]) == 0xFF) {
    uint8_t marker = static_cast<uint8_t>(data[pos + 1]);
    if (marker == 0xDA) break;  // image data follows; no more header segments
    // The big-endian length counts its own two bytes but not the marker, hence the step of 2 +
    // length below. A length of 14 moves pos by 16, and even a length of 0 moves it by 2, so the
    // loop ends.
    size_t length = (static_cast<uint8_t>(data[pos + 2]) << 8) | static_cast<uint8_t>(data[pos + 3]);
    if (marker == 0xEE && data.substr(pos + 4, 5) == "Adobe") return true;
    pos += 2 + length;
  }
  return false;
}

// In place, four bytes a pixel: C, M, Y, K become R, G, B and opaque alpha, by the simple
// (profile-free) conversion.
void CmykToRgba(std::vector<uint8_t>& pix, bool inverted) {
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    unsigned c = pix[i], m = pix[i + 1], y = pix[i + 2], k = pix[i + 3];
    // Both cases end up as light let through, which is multiplied with rounding. Plain ink 100
    // with black 55 becomes 155 and 200, and (155 * 200 + 127) / 255 = 122.
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Now each value is how much light the ink lets through.
    pix[i] = static_cast<uint8_t>((c * k + 127) / 255);
    pix[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    pix[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    pix[i + 3] = 255;
  }
}

}  // namespace

Result<Image> DecodePNG(std::string_view data) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return Fail("png: out of memory");
  // Bound what a hostile file can make us allocate.
  spng_set_image_limits(ctx.get(), 1 << 15, 1 << 15);
  spng_set_chunk_limits(ctx.get(), 1 << 24, 1 << 26);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size())) return SpngError(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return SpngError(rc);
  // Only 16-bit files use the deep layout; lower depths, grey and palette images are all expanded
  // to 8-bit RGBA by the library.
  bool deep = ihdr.bit_depth == 16;
  int fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size)) return SpngError(rc);
  Image img = Image::New(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height),
                         deep ? PixelLayout::kNRGBA16 : PixelLayout::kNRGBA8);
  // The decoder writes straight into pix, so its size must agree exactly with what the library
  // expects before decoding starts.
  if (img.pix.size() != size) return Fail("png: unexpected decoded size");
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha values; without it such pixels would come out
  // opaque.
  if (int rc = spng_decode_image(ctx.get(), img.pix.data(), size, fmt, SPNG_DECODE_TRNS)) return SpngError(rc);
  return img;
}

Result<Image> DecodeJPEG(std::string_view data) {
  std::unique_ptr<void, TjDeleter> h(tjInitDecompress());
  if (!h) return Fail("jpeg: cannot start decoder");
  auto* buf = reinterpret_cast<const unsigned char*>(data.data());
  auto len = static_cast<unsigned long>(data.size());
  int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
  // The header has to be read first, as it gives the dimensions for the buffer and the colour
  // space that decides the output format.
  if (tjDecompressHeader3(h.get(), buf, len, &w, &hgt, &subsamp, &colorspace) != 0) {
    return Failf("jpeg: {}", tjGetErrorStr2(h.get()));
  }
  if (w <= 0 || hgt <= 0 || w > (1 << 15) || hgt > (1 << 15)) return Fail("jpeg: unsupported image size");
  // JPEG has no alpha, so every pixel is opaque and premultiplied equals straight. CMYK also takes
  // four bytes a pixel and fits the same buffer until it is converted in place.
  Image img = Image::New(w, hgt, PixelLayout::kRGBA8);
  // turbojpeg decodes a CMYK picture (as design tools often save them) only to CMYK pixels.
  bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // A truncated file only raises a warning in turbojpeg; a partial picture is still a failure.
  if (tjDecompress2(h.get(), buf, len, img.pix.data(), w, 0, hgt, cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_STOPONWARNING) !=
      0) {
    return Failf("jpeg: {}", tjGetErrorStr2(h.get()));
  }
  if (cmyk) CmykToRgba(img.pix, HasAdobeMarker(data));
  return img;
}

Result<Image> DecodeImage(std::string_view data) {
  if (data.starts_with(kPNGMagic)) return DecodePNG(data);
  if (data.starts_with(kJPEGMagic)) return DecodeJPEG(data);
  return Fail("image: unknown format");
}

Result<Image> LoadImageFile(const std::string& path) {
  auto data = PEXA_TRY(ReadFile(path));
  return DecodeImage(data);
}

Result<std::string> EncodePNG(const Image& image) {
  if (image.Empty()) return Fail("png: empty image");
  // Rows are converted to straight 8-bit RGBA one at a time as the encoder asks for them.
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 4);
  // Every call refills the one shared row buffer, so a returned pointer holds its row only until
  // the next call.
  PngRows rows{image.width, image.height, 4, [&](int y) -> const uint8_t* {
                 size_t i = 0;
                 for (int x = 0; x < image.width; ++x) {
                   Rgba64 c = image.At(x, y);
                   auto straight = [&](uint32_t v) -> uint8_t {
                     if (c.a == 0) return 0;
                     return static_cast<uint8_t>((c.a == 0xffff ? v : v * 0xffff / c.a) >> 8);
                   };
                   row[i++] = straight(c.r);
                   row[i++] = straight(c.g);
                   row[i++] = straight(c.b);
                   row[i++] = static_cast<uint8_t>(c.a >> 8);
                 }
                 return row.data();
               }};
  return EncodePNGRows(rows, kDefaultPNGLevel);
}

Image ResizeNearest(const Image& src, int w, int h) {
  Image dst = Image::New(w, h, PixelLayout::kRGBA8);
  // Besides sparing work, this keeps w and h from being zero in the divisions below. An empty
  // source leaves dst transparent at the requested size.
  if (dst.Empty() || src.Empty()) return dst;
  for (int y = 0; y < h; ++y) {
    int sy = static_cast<int>(static_cast<int64_t>(y) * src.height / h);
    for (int x = 0; x < w; ++x) {
      // Scaling width 3 to 5 takes source columns 0, 0, 1, 1, 2. As x is below w, the result stays
      // below src.width, and the 64-bit product cannot overflow.
      int sx = static_cast<int>(static_cast<int64_t>(x) * src.width / w);
      dst.Set(x, y, src.At(sx, sy));
    }
  }
  return dst;
}

}  // namespace pexa
