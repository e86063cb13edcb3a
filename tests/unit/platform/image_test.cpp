/*
 * Exercises the image code end to end: pixel storage and reading, PNG and JPEG decoding,
 * nearest-neighbour resizing and loading from disk. Inputs are built in memory and encoded on the
 * spot, apart from one CMYK fixture read from the source tree. Expectations are mostly read
 * through At(), which yields premultiplied 16-bit channels, so an 8-bit value v appears as v * 257
 * and is recovered with >> 8. Failures are checked through the exact text or prefix of the error
 * message, so rewording a message breaks these tests.
 */
#include "platform/image.h"

#include <cstdlib>
#include <vector>

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support.h"

namespace pexa {
namespace {

// Returns a uniform grey JPEG, or an empty string if compression fails. Passing a null buffer with
// length 0 makes TurboJPEG allocate the output, so the bytes are copied into the string before
// tjFree releases them. The pitch of 0 means tightly packed rows.
std::string EncodeJPEG(int w, int h, uint8_t grey) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, grey);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &len, TJSAMP_444, 95, 0);
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), len) : std::string();
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

TEST(ImageTest, PixelLayoutsReadAsPremultiplied16Bit) {
  Image straight = Image::New(1, 1, PixelLayout::kNRGBA8);
  straight.SetNRGBA8(0, 0, 255, 128, 0, 128);
  Rgba64 c = straight.At(0, 0);
  // Alpha 128 widens to 128 * 257 = 32896. Full red scaled by it is also 32896, while green 128
  // gives 32896 * 32896 / 65535 = 16512 after truncation.
  EXPECT_EQ(c.a, 128u * 257);
  EXPECT_EQ(c.r, 65535u * (128 * 257) / 65535);
  EXPECT_EQ(c.g, 128u * 257 * (128 * 257) / 65535);
  EXPECT_EQ(c.b, 0u);

  Image deep = Image::New(1, 1, PixelLayout::kNRGBA16);
  deep.Set(0, 0, {1000, 2000, 3000, 40000});
  c = deep.At(0, 0);
  EXPECT_EQ(c.a, 40000u);
  // Storing straight colour in integers loses a fraction: 1000 * 65535 / 40000 is 1638.375, and
  // 1638 scaled back gives about 999.8, hence the tolerance of 1.
  EXPECT_NEAR(static_cast<double>(c.r), 1000, 1);
  EXPECT_NEAR(static_cast<double>(c.b), 3000, 1);

  EXPECT_EQ(straight.At(5, 5).a, 0u) << "outside the bounds reads as transparent";
}

TEST(ImageTest, PNGRoundTripKeepsStraightAlpha) {
  Image img = Image::New(3, 2, PixelLayout::kNRGBA8);
  img.SetNRGBA8(0, 0, 10, 20, 30, 255);
  img.SetNRGBA8(1, 0, 200, 100, 50, 128);
  img.SetNRGBA8(2, 1, 1, 2, 3, 0);
  auto png = EncodePNG(img);
  ASSERT_TRUE(png.has_value()) << png.error().message;
  auto back = DecodeImage(*png);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  EXPECT_EQ(back->layout, PixelLayout::kNRGBA8);
  EXPECT_EQ(back->pix[0], 10);
  // Pixels take four bytes, so pix[4] and pix[7] are the red and alpha of pixel (1, 0).
  // Premultiplied storage would hold a red near 100 instead.
  EXPECT_EQ(back->pix[4], 200) << "straight colour survives half alpha";
  EXPECT_EQ(back->pix[7], 128);

  auto truncated = DecodeImage(png->substr(0, png->size() / 2));
  EXPECT_FALSE(truncated.has_value());
}

TEST(ImageTest, JPEGDecodeAndTruncation) {
  std::string jpeg = EncodeJPEG(16, 8, 100);
  ASSERT_FALSE(jpeg.empty());
  auto img = DecodeImage(jpeg);
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(img->width, 16);
  EXPECT_EQ(img->height, 8);
  EXPECT_NEAR(static_cast<double>(img->At(3, 3).r >> 8), 100, 3);
  EXPECT_EQ(img->At(3, 3).a, 65535u);

  // The cut removes at least the end-of-image marker, which is the last two bytes of a JPEG.
  auto cut = DecodeImage(jpeg.substr(0, jpeg.size() - 40));
  ASSERT_FALSE(cut.has_value()) << "a truncated JPEG is an error, not a warning";
  EXPECT_TRUE(cut.error().message.starts_with("jpeg: ")) << cut.error().message;

  EXPECT_EQ(DecodeImage("GIF89a").error().message, "image: unknown format");
  EXPECT_EQ(DecodeImage("").error().message, "image: unknown format");
}

TEST(ImageTest, CMYKJPEGDecodesToItsColours) {
  // Four 8 x 8 blocks, red, green, blue and white, saved as CMYK by ImageMagick (Adobe markers,
  // inverted inks, YCCK coding) as design tools do.
  auto img = LoadImageFile(testing::SourcePath("tests/fixtures/cmyk-colours.jpg"));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  ASSERT_EQ(img->width, 32);
  ASSERT_EQ(img->height, 8);
  struct Want {
    int x;
    int r, g, b;
  };
  // Each x falls inside a different 8-pixel block, away from its edges; the tolerance of 8 absorbs
  // lossy coding and colour conversion.
  for (const auto& w : {Want{3, 255, 0, 0}, Want{11, 0, 255, 0}, Want{19, 0, 0, 255}, Want{27, 255, 255, 255}}) {
    auto px = img->At(w.x, 4);
    SCOPED_TRACE(w.x);
    EXPECT_NEAR(px.r >> 8, w.r, 8);
    EXPECT_NEAR(px.g >> 8, w.g, 8);
    EXPECT_NEAR(px.b >> 8, w.b, 8);
    EXPECT_EQ(px.a, 65535u);
  }
}

TEST(ImageTest, ResizeNearestUpAndDown) {
  Image src = Image::New(2, 2, PixelLayout::kNRGBA8);
  src.SetNRGBA8(0, 0, 255, 0, 0, 255);
  src.SetNRGBA8(1, 0, 0, 255, 0, 255);
  src.SetNRGBA8(0, 1, 0, 0, 255, 255);
  src.SetNRGBA8(1, 1, 0, 0, 0, 128);
  Image up = ResizeNearest(src, 4, 4);
  EXPECT_EQ(up.layout, PixelLayout::kRGBA8);
  // Doubling maps target x to source x / 2, so (1, 1) reads source (0, 0), (2, 0) reads (1, 0) and
  // (3, 3) reads (1, 1).
  EXPECT_EQ(up.At(1, 1).r, 65535u);
  EXPECT_EQ(up.At(2, 0).g, 65535u);
  EXPECT_EQ(up.At(0, 3).b, 65535u);
  EXPECT_EQ(up.At(3, 3).a, 128u * 257);
  EXPECT_TRUE(ResizeNearest(src, 0, 3).Empty());
}

TEST(ImageTest, LoadImageFileByContentAndResize) {
  testing::TempWorkDir dir;
  // A 400 x 216 image whose pixel colour encodes its coordinates.
  Image src = Image::New(400, 216, PixelLayout::kNRGBA8);
  // Red holds the low byte of x and green the rest, so x = 300 is stored as 44 and 1. Blue holds y
  // unsplit because 215 fits in a byte.
  for (int y = 0; y < 216; ++y) {
    for (int x = 0; x < 400; ++x)
      src.SetNRGBA8(x, y, static_cast<uint8_t>(x % 256), static_cast<uint8_t>(x / 256), static_cast<uint8_t>(y), 255);
  }
  auto png = EncodePNG(src);
  ASSERT_TRUE(png.has_value());
  // PNG bytes under a .jpg name: loading succeeds only if the format is taken from the content.
  ASSERT_TRUE(WriteFileAtomic("photo.jpg", *png, 0644).has_value());
  auto loaded = LoadImageFile("photo.jpg");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_EQ(loaded->width, 400);
  ASSERT_EQ(loaded->height, 216);

  Image small = ResizeNearest(*loaded, 200, 108);
  ASSERT_EQ(small.width, 200);
  ASSERT_EQ(small.height, 108);
  for (int y : {0, 1, 57, 107}) {
    for (int x : {0, 1, 99, 199}) {
      Rgba64 c = small.At(x, y);
      // Halving picks source pixel (2x, 2y) without blending, so x = 199 must read column 398, red
      // 142 and green 1. Opaque alpha leaves the colours unscaled, which allows exact comparison.
      EXPECT_EQ(c.r >> 8, static_cast<uint32_t>((2 * x) % 256));
      EXPECT_EQ(c.g >> 8, static_cast<uint32_t>((2 * x) / 256));
      EXPECT_EQ(c.b >> 8, static_cast<uint32_t>(2 * y));
    }
  }

  // The explicit length of 14 keeps the embedded zero bytes; without it the string would end after
  // seven.
  ASSERT_TRUE(WriteFileAtomic("logo.png", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), 0644).has_value());
  auto gif = LoadImageFile("logo.png");
  ASSERT_FALSE(gif.has_value());
  EXPECT_EQ(gif.error().message, "image: unknown format");
  auto missing = LoadImageFile("none.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open none.png: no such file or directory");
}

}  // namespace
}  // namespace pexa
