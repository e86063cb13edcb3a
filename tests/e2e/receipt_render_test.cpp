/*
 * Runs the receipt-render program on captured printer bytes and checks the picture it draws, its
 * summary on standard output, its complaints on standard error and its exit status. Each test
 * creates a temporary directory, writes a capture there (through the printer code or as raw bytes)
 * and hands it to Render, which reads the picture back. The pixel helpers classify dots by colour,
 * so tests find features by scanning rows instead of comparing with a stored picture.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/image.h"
#include "services/receipt.h"
#include "test_support.h"

namespace pexa::testing {
namespace {

// Channels are 16 bits wide, so ink means all three lie below half scale; grey or coloured dots
// with one bright channel don't count.
bool IsInk(const Image& img, int x, int y) {
  Rgba64 c = img.At(x, y);
  return c.r < 0x8000 && c.g < 0x8000 && c.b < 0x8000;
}
// Strong red with little green. The red bound keeps marks and ink disjoint: no dot can be both.
bool IsMark(const Image& img, int x, int y) {
  Rgba64 c = img.At(x, y);
  return c.r > 0x8000 && c.g < 0x4000;
}
int InkInRow(const Image& img, int y) {
  int n = 0;
  for (int x = 0; x < img.width; ++x) n += IsInk(img, x, y) ? 1 : 0;
  return n;
}

// The defaults describe a run that gave nothing: status -1 and an empty paper.
struct Rendered {
  int status = -1;
  std::string out, err;
  Image paper;
};

// Both file names are relative, so a TempWorkDir must be alive in the caller. Check the status
// before the paper: a paper.png left by an earlier call in the same directory would be decoded as
// well.
Rendered Render(const std::string& capture, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {ProgramPath("receipt-render")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(capture);
  argv.push_back("paper.png");
  ChildProcess tool({argv, ""});
  Rendered r;
  r.status = tool.Wait(std::chrono::seconds(60));
  r.out = tool.Stdout();
  r.err = tool.Stderr();
  if (auto png = ReadFile("paper.png")) {
    if (auto img = DecodeImage(*png)) r.paper = *img;
  }
  return r;
}

TEST(ReceiptRenderTest, DrawsTextImagesAndCuts) {
  TempWorkDir dir;
  {
    // The inner block destroys the printer before Render opens the capture.
    auto p = NewThermalPrinter("capture.bin");
    ASSERT_TRUE(p.has_value());
    p->Initialize();
    p->AlignCenter();
    p->LargeText();
    p->PrintText("BIG\n");
    p->NormalText();
    p->AlignLeft();
    p->PrintText("left\n");
    p->AlignCenter();
    p->PrintBitmap(Image::Filled(100, 40, 0, 0, 0));
    p->LineFeed(2);
    p->Cut();
  }
  for (int width : {576, 384}) {
    Rendered r = Render("capture.bin", {"--width", std::to_string(width)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 raster image(s), 1 cut(s), 0 unknown byte(s)"), std::string::npos) << r.out;
    ASSERT_EQ(r.paper.width, width);

    // The raster block: 100 dots of ink centred on the paper, 40 rows.
    int raster_top = -1;
    for (int y = 0; y < r.paper.height && raster_top < 0; ++y) {
      // The 100-dot row fills 13 whole bytes, hence a block of 104 dots: on 576-dot paper it
      // starts at 236 and dot 238 must be ink.
      if (InkInRow(r.paper, y) == 100 && IsInk(r.paper, (width - 104) / 2 + 2, y)) raster_top = y;
    }
    ASSERT_GE(raster_top, 0) << width;
    for (int y = raster_top; y < raster_top + 40; ++y) ASSERT_EQ(InkInRow(r.paper, y), 100) << y;

    // Text above the image: the large centred line, then the left-aligned one.
    int first_ink = -1;
    // Starting at the paper's width makes the check below fail if no ink is found.
    int leftmost = width;
    for (int y = 0; y < raster_top; ++y) {
      for (int x = 0; x < width; ++x) {
        if (!IsInk(r.paper, x, y)) continue;
        if (first_ink < 0) first_ink = y;
        leftmost = std::min(leftmost, x);
      }
    }
    EXPECT_GE(first_ink, 0);
    EXPECT_LT(leftmost, 12) << "the left-aligned line starts at the paper's edge";

    // The cut: a dashed line across the whole paper below the image.
    bool dashed = false;
    // Starts under the 40 image rows, so the raster can't be taken for the cut.
    for (int y = raster_top + 40; y < r.paper.height && !dashed; ++y) {
      int n = InkInRow(r.paper, y);
      // About half the row must be darker than 0xc000, a looser bound than ink's: 280 to 296 dots
      // on 576-dot paper.
      dashed = n > 0 && [&] {
        int grey = 0;
        for (int x = 0; x < width; ++x) grey += r.paper.At(x, y).r < 0xc000 ? 1 : 0;
        return grey >= width / 2 - 8 && grey <= width / 2 + 8;
      }();
    }
    EXPECT_TRUE(dashed) << width;
  }
}

TEST(ReceiptRenderTest, WholeReceiptRendersCleanly) {
  TempWorkDir dir;
  {
    auto p = NewThermalPrinter("receipt.bin");
    ASSERT_TRUE(p.has_value());
    ProductForReceipt product;
    product.Name = "Mugs";
    product.Sku = "MUG-01";
    product.Ean = "5901234123457";
    Order order;
    order.ID = 7;
    ASSERT_TRUE(
        PrintReceipt(*p, order, product, 3, "qr", "Please collect your order from the counter", "").has_value());
  }
  // Without a width option the paper is 576 dots, so the 408-dot image fits and nothing is
  // reported.
  Rendered wide = Render("receipt.bin");
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_NE(wide.out.find("576 x "), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find("3 raster image(s), 1 cut(s), 0 unknown byte(s)"), std::string::npos) << wide.out;
  EXPECT_EQ(wide.err, "");

  // On a 58 mm roll the 408-dot EAN image is wider than the paper: rendered, and said so.
  Rendered narrow = Render("receipt.bin", {"--width=384"});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_EQ(narrow.paper.width, 384);
  EXPECT_NE(narrow.err.find("is 408 dots wide, wider than the 384-dot paper"), std::string::npos) << narrow.err;
}

// The lines with characters outside ASCII are pictures on the paper, glyph for glyph as drawn.
TEST(ReceiptRenderTest, ShowsTheGlyphsOfLinesOutsideAscii) {
  TempWorkDir dir;
  {
    auto p = NewThermalPrinter("receipt.bin");
    ASSERT_TRUE(p.has_value());
    ProductForReceipt product;
    product.Name = "Café Mug";
    Order order;
    order.ID = 7;
    ASSERT_TRUE(PrintReceipt(*p, order, product, 3, "qr", "Collect at the till, £2 off next time", "").has_value());
  }
  Rendered r = Render("receipt.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  // Against the receipt above, the missing Ean takes one image away and the lines with é and £ add
  // two: 3 - 1 + 2 = 4.
  EXPECT_NE(r.out.find("4 raster image(s), 1 cut(s), 0 unknown byte(s)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  auto line = TextLineImage("Café Mug", 24);
  ASSERT_TRUE(line.has_value());
  // Somewhere on the paper, centred, the line's picture dot for dot.
  const int x0 = (r.paper.width - line->width) / 2;
  auto matches_at = [&](int top) {
    for (int y = 0; y < line->height; ++y) {
      for (int x = 0; x < line->width; ++x) {
        // Blank dots must agree as well as dark ones, so a solid black area is no match.
        if (IsInk(r.paper, x0 + x, top + y) != IsDarkDot(line->At(x, y))) return false;
      }
    }
    return true;
  };
  bool found = false;
  // The bound keeps every compared row on the paper.
  for (int top = 0; top + line->height <= r.paper.height && !found; ++top) found = matches_at(top);
  EXPECT_TRUE(found);
}

TEST(ReceiptRenderTest, ReportsUnknownBytes) {
  TempWorkDir dir;
  // Explicit lengths keep the zero bytes, which would otherwise end the literal. The first piece
  // and "ok\n" fill offsets 0 to 4, the next four bytes 5 to 8 and the newline 9, so the cut-off
  // image starts at 10.
  std::string stream = std::string("\x1b\x40", 2) + "ok\n" + std::string("\x1c\x1b\x74\x10", 4) + "\n" +
                       std::string("\x1d\x76\x30\x00\x05\x00\x09\x00\x01", 9);  // image cut short
  ASSERT_TRUE(WriteFileAtomic("odd.bin", stream, 0644).has_value());
  Rendered r = Render("odd.bin");
  // Status 2 still comes with a picture, unlike the status 1 expected below for a refused width or
  // an absent capture.
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("unknown byte 0x1c at offset 5"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown byte 0x1b at offset 6"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown byte 0x1d at offset 10"), std::string::npos) << r.err;
  bool marked = false;
  for (int y = 0; y < r.paper.height && !marked; ++y) {
    for (int x = 0; x < r.paper.width && !marked; ++x) marked = IsMark(r.paper, x, y);
  }
  EXPECT_TRUE(marked) << "unknown bytes are marked on the paper";

  Rendered usage = Render("odd.bin", {"--width", "500"});
  EXPECT_EQ(usage.status, 1);
  Rendered missing = Render("none.bin");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace pexa::testing
