/*
 * Renders QR, Code 128 and EAN images and checks them in two ways: by the position of single dots,
 * and by reading the image back with a barcode reader. The geometry checks pin down scaling,
 * centring and the white frame, which a successful scan alone would not prove. Failures are told
 * apart by their message prefix, one for data that cannot be encoded and one for a symbol too wide
 * for the requested size.
 */
#include "services/barcode.h"

#include <gtest/gtest.h>

#include "barcode_reader.h"
#include "services/thermal_printer.h"

namespace pexa {
namespace {

using testing::ReadBarcodeImage;

TEST(BarcodeImageTest, QRCodeFillsTheSquareAndScansAtLevelM) {
  auto img = GenerateQRCodeImage("01-0042", 384);
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(img->width, 384);
  EXPECT_EQ(img->height, 384);
  EXPECT_TRUE(IsDarkDot(img->At(0, 0))) << "no quiet zone: the finder pattern starts at the corner";
  EXPECT_TRUE(IsDarkDot(img->At(383, 0)));
  auto read = ReadBarcodeImage(*img);
  ASSERT_TRUE(read.found);
  EXPECT_EQ(read.format, "QRCode");
  EXPECT_EQ(read.text, "01-0042");
  EXPECT_EQ(read.ec_level, "M");

  // Module boundaries follow floor(x * m / size): a 21-module symbol at 30 pixels has its
  // finder ring (7 modules) end at pixel 9 (floor(10 * 21 / 30) = 7 is the first light module).
  auto small = GenerateQRCodeImage("1", 30);
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(IsDarkDot(small->At(9, 0)));
  EXPECT_FALSE(IsDarkDot(small->At(10, 0)));

  auto tiny = GenerateQRCodeImage("1", 5);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->width, 21) << "a size below the module count is raised to it";

  // Text outside ASCII has to survive the round trip unchanged.
  auto unicode = GenerateQRCodeImage("Zoë – café", 200);
  ASSERT_TRUE(unicode.has_value());
  EXPECT_EQ(ReadBarcodeImage(*unicode).text, "Zoë – café");

  // The largest QR symbol holds 7089 digits at its lowest correction level, so 8000 cannot fit at
  // any level.
  auto too_long = GenerateQRCodeImage(std::string(8000, '7'), 384);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_FALSE(too_long.error().message.empty());
}

// Checks a border 10 dots wide on all four sides and stops at the first dark dot in it.
bool FrameIsWhite(const Image& img) {
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      bool frame = x < 10 || y < 10 || x >= img.width - 10 || y >= img.height - 10;
      if (frame && IsDarkDot(img.At(x, y))) return false;
    }
  }
  return true;
}

// The first dark column of a barcode image.
int FirstBar(const Image& img) {
  // Scans the middle row, which runs through the bars and not the frame above or below them. An
  // image without a dark dot there gives -1.
  for (int x = 0; x < img.width; ++x) {
    if (IsDarkDot(img.At(x, img.height / 2))) return x;
  }
  return -1;
}

TEST(BarcodeImageTest, Code128GeometryAndScan) {
  for (std::string data : {"01-0042", "03-0007", "12-12345", "99-99999999"}) {
    auto img = GenerateCode128Image(data, 384, 80);
    ASSERT_TRUE(img.has_value()) << img.error().message;
    // The frame adds 10 dots on each side of the requested size: 384 + 20 = 404 wide and 80 + 20 =
    // 100 high.
    EXPECT_EQ(img->width, 404);
    EXPECT_EQ(img->height, 100);
    EXPECT_TRUE(FrameIsWhite(*img)) << data;
    auto read = ReadBarcodeImage(*img);
    EXPECT_EQ(read.format, "Code128") << data;
    EXPECT_EQ(read.text, data);
  }
  // Each letter takes 11 modules, so 40 of them need 440 before start, checksum and stop, more
  // than the 384 dots on offer.
  auto wide = GenerateCode128Image(std::string(40, 'A'), 384, 80);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().message.starts_with("failed to scale barcode: ")) << wide.error().message;
  auto bad = GenerateCode128Image("naïve", 384, 80);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("failed to encode code128: ")) << bad.error().message;
}

TEST(BarcodeImageTest, EANChoiceGeometryAndErrors) {
  auto twelve = GenerateEAN13Image("590123412345", 384, 100);
  auto thirteen = GenerateEAN13Image("5901234123457", 384, 100);
  ASSERT_TRUE(twelve.has_value()) << twelve.error().message;
  ASSERT_TRUE(thirteen.has_value()) << thirteen.error().message;
  // Twelve digits get their check digit computed: the weighted sum is 17 + 3 * 22 = 83, so 7
  // completes it to 90 and both inputs give the same image.
  EXPECT_EQ(twelve->pix, thirteen->pix);
  EXPECT_EQ(thirteen->width, 404);
  EXPECT_EQ(thirteen->height, 120);
  EXPECT_TRUE(FrameIsWhite(*thirteen));
  // 95 modules of 4 pixels: 380 pixels starting 2 into the scaled area, 12 into the canvas.
  EXPECT_EQ(FirstBar(*thirteen), 12);
  auto read = ReadBarcodeImage(*thirteen);
  EXPECT_EQ(read.format, "EAN-13");
  EXPECT_EQ(read.text, "5901234123457");

  auto ean8 = GenerateEAN13Image("96385074", 384, 100);
  ASSERT_TRUE(ean8.has_value()) << ean8.error().message;
  // 67 modules of 5 pixels = 335, centred: (384 - 335) / 2 = 24, plus the frame.
  EXPECT_EQ(FirstBar(*ean8), 34);
  EXPECT_EQ(ReadBarcodeImage(*ean8).format, "EAN-8");
  EXPECT_EQ(ReadBarcodeImage(*ean8).text, "96385074");
  // Seven digits are completed to an EAN-8 in the same way, here with the check digit 4.
  auto seven = GenerateEAN13Image("9638507", 384, 100);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->pix, ean8->pix);

  // In turn: a wrong check digit (8 where 7 is due), letters, nothing, an unsupported length, and
  // a letter among twelve characters.
  for (const char* data : {"5901234123458", "ABC", "", "12345", "59012341234A"}) {
    auto bad = GenerateEAN13Image(data, 384, 100);
    ASSERT_FALSE(bad.has_value()) << data;
    EXPECT_TRUE(bad.error().message.starts_with("failed to encode EAN: ")) << bad.error().message;
    EXPECT_GT(bad.error().message.size(), std::string("failed to encode EAN: ").size());
  }
  // An EAN-13 has 95 modules, so 90 dots cannot give each of them even one.
  auto narrow = GenerateEAN13Image("5901234123457", 90, 100);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_TRUE(narrow.error().message.starts_with("failed to scale EAN barcode: ")) << narrow.error().message;
}

}  // namespace
}  // namespace pexa
