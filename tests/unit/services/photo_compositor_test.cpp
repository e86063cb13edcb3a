#include "services/photo_compositor.h"

#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>

#include "platform/embedded.h"
#include "platform/image.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkDir;

const Font& TheFont() {
  auto font = PhotoFont();
  EXPECT_TRUE(font) << font.error().message;
  return **font;
}

int WidthAt(std::string_view text, int size) {
  auto face = TheFont().NewFace(size);
  EXPECT_TRUE(face);
  return face->MeasureText(text);
}

// A white opaque canvas.
struct Canvas {
  int width, height;
  std::vector<uint8_t> pix;
  Canvas(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 255) {}
  RgbaPixels Pixels() { return RgbaPixels{pix.data(), width, height, static_cast<size_t>(width) * 4}; }
  const uint8_t* PixelAt(int x, int y) const { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
  bool IsInked(int x, int y) const {
    const uint8_t* p = PixelAt(x, y);
    return p[0] != 255 || p[1] != 255 || p[2] != 255;
  }
  // The bounding box of the drawn pixels: {min x, min y, max x, max y}, or all -1.
  std::array<int, 4> InkedBox() const {
    std::array<int, 4> box{-1, -1, -1, -1};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (IsInked(x, y)) {
          if (box[0] < 0 || x < box[0]) box[0] = x;
          if (box[1] < 0) box[1] = y;
          box[2] = std::max(box[2], x);
          box[3] = y;
        }
    return box;
  }
};

TEST(PhotoCompositorTest, TheTextColourIsReadFromSixHexDigits) {
  struct Row {
    const char* text;
    Rgba8 want;
  } rows[] = {
      {"#FF8000", {255, 128, 0, 255}},
      {"ff8000", {255, 128, 0, 255}},
      {"#fff", {0, 0, 0, 255}},
      {"", {0, 0, 0, 255}},
      {"#GG0000", {0, 0, 0, 255}},
      {"#12zz56", {0x12, 0, 0x56, 255}},
      {"##FF8000", {0, 0, 0, 255}},
      {"#ff80001", {0, 0, 0, 255}},
      {"aBcDeF", {0xab, 0xcd, 0xef, 255}},
  };
  for (const auto& row : rows) {
    Rgba8 got = parseHexColor(row.text);
    EXPECT_EQ(got, row.want) << row.text << " gave " << int(got.r) << "," << int(got.g) << "," << int(got.b);
  }
}

TEST(PhotoCompositorTest, TextWidthsAreWholePixelsAndKernedPairsSitCloser) {
  auto face = TheFont().NewFace(40);
  ASSERT_TRUE(face);
  // Hinted advances and grid-fitted kerning are whole pixels.
  EXPECT_EQ(face->MeasureText26Dot6("AVATAR Wave") % 64, 0);
  // The legacy kern table pulls "AV" together.
  EXPECT_LT(face->MeasureText("AV"), face->MeasureText("A") + face->MeasureText("V"));
  EXPECT_EQ(face->MeasureText(""), 0);
}

TEST(PhotoCompositorTest, ANameGetsTheLargestSizeThatFitsItsRegion) {
  // One letter in 400 x 50: the width never limits it, the height does.
  EXPECT_EQ(findOptimalFontSize("A", 400, 50, 10, 200), 50);
  // The em height is compared with the region, so 8 pixels high gives the smallest size.
  EXPECT_EQ(findOptimalFontSize("A", 400, 8, 10, 200), 10);
  // Nothing limits it: the largest size.
  EXPECT_EQ(findOptimalFontSize("i", 2000, 1000, 10, 200), 200);

  // A long text in a narrow region: the largest size whose rounded-up width fits.
  const std::string text = "Alexandra Konstantinopoulou";
  for (int width : {150, 333, 500}) {
    int size = findOptimalFontSize(text, width, 200, 10, 200);
    EXPECT_LE(WidthAt(text, size), width) << width;
    EXPECT_GT(WidthAt(text, size + 1), width) << width;
  }
  // Too wide even at 10: 10.
  ASSERT_GT(WidthAt(text, 10), 20);
  EXPECT_EQ(findOptimalFontSize(text, 20, 100, 10, 200), 10);
}

TEST(PhotoCompositorTest, TextIsCentredWithItsBaselineOnTheRegionsBottomEdge) {
  // A 300-pixel text at size 60 in (100, 200, 400, 60): the baseline is the region's bottom edge.
  EXPECT_EQ(BaselineOrigin(100, 200, 400, 60, 300, 60), (TextOrigin{150, 260}));
  // Odd remainders truncate towards zero, also when the text overflows the region.
  EXPECT_EQ(BaselineOrigin(0, 0, 401, 61, 300, 60), (TextOrigin{50, 60}));
  EXPECT_EQ(BaselineOrigin(0, 0, 20, 8, 101, 10), (TextOrigin{-40, 9}));
}

TEST(PhotoCompositorTest, DrawsCentredOnTheBaselineInTheColour) {
  Canvas canvas(600, 400);
  auto placed = DrawRegionText(canvas.Pixels(), 100, 200, 400, 60, "ANNA", parseHexColor("#FF8000"));
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->size, 60);
  EXPECT_EQ(placed->width, WidthAt("ANNA", 60));
  EXPECT_EQ(placed->origin, BaselineOrigin(100, 200, 400, 60, placed->width, 60));

  auto box = canvas.InkedBox();
  // Capitals without overshoot sit on the baseline (y = 260) and reach about 0.7 em up.
  EXPECT_EQ(box[3], 259);
  EXPECT_GT(box[1], 200);
  EXPECT_LT(box[1], 225);
  // Horizontally centred, give or take the side bearings.
  EXPECT_NEAR((box[0] + box[2]) / 2.0, 300, 4);
  EXPECT_GE(box[0], placed->origin.x);
  // Solid strokes carry the colour exactly; the edges are blended.
  int solid = 0, blended = 0;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 600; ++x) {
      const uint8_t* p = canvas.PixelAt(x, y);
      if (p[0] == 255 && p[1] == 128 && p[2] == 0)
        ++solid;
      else if (canvas.IsInked(x, y))
        ++blended;
      EXPECT_EQ(p[3], 255);
    }
  EXPECT_GT(solid, 500);
  EXPECT_GT(blended, 50);
}

// Names as people write them: every letter is drawn, each accent included; a character the
// embedded font lacks comes from the fallback font, and one no font has takes no room at all
// rather than showing an empty box.
TEST(PhotoCompositorTest, EveryLetterOfANameIsDrawn) {
  auto face = TheFont().NewFace(60);
  ASSERT_TRUE(face);
  for (const char* name : {"ZOË O'BRIEN", "ŁUKASZ", "SEÁN", "ANNE-MARIE", "ȘTEFAN", "ŴYN"}) {
    EXPECT_EQ(face->MissingGlyphs(name), U"") << name;
  }
  auto drawn = [](std::string_view text) {
    Canvas canvas(900, 120);
    EXPECT_TRUE(DrawRegionText(canvas.Pixels(), 0, 0, 900, 120, text, parseHexColor("#000000")));
    return canvas;
  };
  // The diacritics are drawn: each name differs from its plain letters.
  EXPECT_NE(drawn("ZOË O'BRIEN").pix, drawn("ZOE O'BRIEN").pix);
  EXPECT_NE(drawn("ŁUKASZ").pix, drawn("LUKASZ").pix);
  // Armenian is not in the embedded font: the fallback draws it.
  ASSERT_NE(LoadFallbackFont(std::string(kFallbackFontPath)), nullptr) << "the package's fallback font";
  EXPECT_EQ(face->MissingGlyphs("ԱՐԱ"), U"");
  EXPECT_GT(face->MeasureText("ԱՐԱ"), 0);
  EXPECT_NE(drawn("ԱՐԱ").InkedBox()[0], -1);
  // No font has it: nothing drawn, no room taken.
  EXPECT_EQ(face->MissingGlyphs("中"), U"中");
  EXPECT_EQ(face->MeasureText("中"), 0);
  EXPECT_EQ(drawn("中").InkedBox()[0], -1);
  EXPECT_EQ(face->MeasureText("A中B"), face->MeasureText("AB"));
}

TEST(PhotoCompositorTest, TooWideTextOverflowsTheRegionAndOnlyTheCanvasClipsIt) {
  Canvas canvas(300, 100);
  auto placed = DrawRegionText(canvas.Pixels(), 140, 40, 20, 8, "Alexandra Konstantinopoulou", Rgba8{0, 0, 0, 255});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->size, 10);
  EXPECT_LT(placed->origin.x, 140);
  EXPECT_EQ(placed->origin.y, 40 + (8 + 10) / 2);
  auto box = canvas.InkedBox();
  EXPECT_LT(box[0], 140);  // beyond the region's left side
  EXPECT_GT(box[2], 160);  // and its right side

  // Text running off the canvas on every side is cut at the canvas edges.
  Canvas tiny(30, 12);
  ASSERT_TRUE(DrawRegionText(tiny.Pixels(), 0, 0, 30, 12, "Wolfgang Amadeus Mozart", Rgba8{0, 0, 0, 255}));
  EXPECT_TRUE(tiny.IsInked(0, 5) || tiny.IsInked(1, 5) || tiny.IsInked(2, 6));
  Canvas off(50, 50);
  ASSERT_TRUE(DrawRegionText(off.Pixels(), -500, -500, 100, 100, "Far away", Rgba8{0, 0, 0, 255}));
  EXPECT_EQ(off.InkedBox()[0], -1);
}

// However long the name, what is measured and drawn is its first kMaxCompositedChars characters,
// so a request cannot choose how much work a photo costs.
TEST(PhotoCompositorTest, OnlyTheNamesFirstCharactersAreComposited) {
  const std::string unit = "Zoë ";  // 4 characters, 5 bytes
  std::string first;
  for (size_t i = 0; i < kMaxCompositedChars / 4; ++i) first += unit;
  EXPECT_EQ(CompositedText(first), first);
  EXPECT_EQ(CompositedText(first + "Q"), first);
  EXPECT_EQ(CompositedText(first + "\xC3\xAB"), first);  // a character is cut whole
  std::string huge = first;
  while (huge.size() < 300000) huge += unit;

  Canvas whole(400, 60), cut(400, 60);
  auto a = DrawRegionText(whole.Pixels(), 0, 0, 400, 60, huge, Rgba8{0, 0, 0, 255});
  auto b = DrawRegionText(cut.Pixels(), 0, 0, 400, 60, first, Rgba8{0, 0, 0, 255});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->width, b->width);
  EXPECT_EQ(a->origin, b->origin);
  EXPECT_EQ(whole.pix, cut.pix);
}

struct DecodedPng {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

DecodedPng DecodePngFile(const std::string& path) {
  DecodedPng out;
  std::string data = testing::ReadTextFile(path);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, data.data(), data.size());
  spng_ihdr ihdr{};
  size_t len = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len) == 0) {
    out.rgba.resize(len);
    if (spng_decode_image(ctx, out.rgba.data(), len, SPNG_FMT_RGBA8, 0) == 0) {
      out.width = ihdr.width;
      out.height = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  return out;
}

TEST(PhotoCompositorTest, WritesAFreshPngWithMode0644UnderPrintJobs) {
  TempWorkDir dir;
  Canvas canvas(120, 80);
  canvas.pix[(10 * 120 + 7) * 4 + 1] = 9;
  std::set<std::string> paths;
  mode_t old_mask = ::umask(022);
  for (int i = 0; i < 3; ++i) {
    if (i == 1) ::umask(077);  // the file's mode is set explicitly, not left to the umask
    auto path = WritePhotoFile(canvas.Pixels());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(testing::RegexMatch(*path, R"(print-jobs/photo-[^/]+\.png)")) << *path;
    EXPECT_EQ(testing::FileMode(*path), 0644u);
    paths.insert(*path);
    DecodedPng png = DecodePngFile(*path);
    ASSERT_EQ(png.width, 120u);
    ASSERT_EQ(png.height, 80u);
    EXPECT_EQ(png.rgba[(10 * 120 + 7) * 4 + 1], 9);
  }
  ::umask(old_mask);
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(testing::FileMode("print-jobs"), 0755u);

  // Translucent pixels are written with straight alpha.
  Canvas clear(4, 4);
  uint8_t* p = clear.pix.data();
  p[0] = 64, p[1] = 0, p[2] = 32, p[3] = 128;  // premultiplied
  auto path = WritePhotoFile(clear.Pixels());
  ASSERT_TRUE(path);
  DecodedPng png = DecodePngFile(*path);
  ASSERT_EQ(png.width, 4u);
  EXPECT_EQ(std::vector<uint8_t>(png.rgba.begin(), png.rgba.begin() + 4), (std::vector<uint8_t>{128, 0, 64, 128}));
}

TEST(PhotoCompositorTest, WriteFailuresLeaveNoFile) {
  TempWorkDir dir;
  Canvas empty(0, 0);
  auto failed = WritePhotoFile(empty.Pixels());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("failed to encode PNG: ")) << failed.error().message;
  EXPECT_TRUE(fs::is_empty("print-jobs"));

  fs::remove("print-jobs");
  testing::WriteTextFile("print-jobs", "a file in the way");
  Canvas canvas(4, 4);
  auto blocked = WritePhotoFile(canvas.Pixels());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("failed to create print-jobs directory: "))
      << blocked.error().message;
}

TEST(PhotoCompositorTest, AMissingOrDamagedFontFailsWithItsReason) {
  auto unreadable = ParsePhotoFont(std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("failed to load embedded font: "));
  auto garbage = ParsePhotoFont("this is not a font");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message.starts_with("failed to parse embedded font: ")) << garbage.error().message;
  auto good = ParsePhotoFont(EmbeddedFile("fonts/LiberationSans-Bold.ttf"));
  EXPECT_TRUE(good);
}

}  // namespace
}  // namespace pexa

namespace pexa {
namespace {

void WriteProductPng(const std::string& path, int w, int h) {
  auto png = EncodePNG(Image::Filled(w, h, 200, 220, 240));
  ASSERT_TRUE(png);
  testing::WriteTextFile(path, *png);
}

TEST(CompositeProductImageTest, WritesTheProductPictureWithTheTextInItsRegion) {
  TempWorkDir dir;
  WriteProductPng("resources/images/mug.png", 600, 400);
  auto path = CompositeProductImage("images/mug.png", Region{100, 200, 400, 60, "#FF8000"}, "ANNA", "#FF8000");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(testing::RegexMatch(*path, R"(print-jobs/photo-[^/]+\.png)")) << *path;
  EXPECT_EQ(testing::FileMode(*path), 0644u);
  DecodedPng png = DecodePngFile(*path);
  ASSERT_EQ(png.width, 600u);
  ASSERT_EQ(png.height, 400u);
  // Drawn exactly as DrawRegionText draws on the same picture.
  auto image = LoadImageFile("resources/images/mug.png");
  ASSERT_TRUE(image);
  Image expected = Image::Filled(600, 400, 200, 220, 240);
  ASSERT_TRUE(DrawRegionText(RgbaPixels{expected.pix.data(), 600, 400, 600 * 4}, 100, 200, 400, 60, "ANNA",
                             Rgba8{255, 128, 0, 255}));
  EXPECT_TRUE(png.rgba == expected.pix);
  EXPECT_FALSE(png.rgba == image->pix);
}

TEST(CompositeProductImageTest, TranslucentPicturesKeepTheirColourAndAlpha) {
  TempWorkDir dir;
  testing::WriteTextFile("resources/glass.png", *EncodePNG(Image::Filled(40, 30, 100, 150, 200, 128)));
  auto path = CompositeProductImage("glass.png", Region{0, 0, 40, 30, ""}, "o", "#000000");
  ASSERT_TRUE(path) << path.error().message;
  DecodedPng png = DecodePngFile(*path);
  ASSERT_EQ(png.width, 40u);
  const uint8_t* corner = png.rgba.data();  // (0, 0) lies outside the glyph
  EXPECT_NEAR(corner[0], 100, 1);
  EXPECT_NEAR(corner[1], 150, 1);
  EXPECT_NEAR(corner[2], 200, 1);
  EXPECT_EQ(corner[3], 128);
  bool opaque_ink = false;
  for (size_t i = 0; i < png.rgba.size(); i += 4) opaque_ink |= png.rgba[i] == 0 && png.rgba[i + 3] == 255;
  EXPECT_TRUE(opaque_ink);
}

TEST(CompositeProductImageTest, RefusalsAndFailuresCreateNoFile) {
  TempWorkDir dir;
  WriteProductPng("resources/a.png", 10, 10);
  testing::WriteTextFile("secret.png", *EncodePNG(Image::Filled(10, 10, 0, 0, 0)));
  testing::WriteTextFile("resources/notes.png", "not an image");
  const Region region{0, 0, 10, 10, ""};
  struct Row {
    std::string path, text, want_prefix;
  } rows[] = {
      {"", "", "no product image specified"},
      {"a.png", "", "no customer name specified"},
      {"../secret.png", "Anna", "failed to load product image secret.png: "},
      {"images/../../secret.png", "Anna", "failed to load product image secret.png: "},
      {"missing.png", "Anna", "failed to load product image resources/missing.png: "},
      {"notes.png", "Anna", "failed to load product image resources/notes.png: "},
  };
  for (const auto& row : rows) {
    auto result = CompositeProductImage(row.path, region, row.text, "");
    ASSERT_FALSE(result) << row.path;
    EXPECT_TRUE(result.error().message.starts_with(row.want_prefix)) << result.error().message;
  }
  EXPECT_FALSE(fs::exists("print-jobs"));
  // An absolute path stays under resources.
  testing::WriteTextFile("resources/etc/b.png", *EncodePNG(Image::Filled(10, 10, 0, 0, 0)));
  EXPECT_TRUE(CompositeProductImage("/etc/b.png", region, "x", ""));
}

TEST(PrintJobLeftovers, PhotosLeftByACrashAreRemovedAtStart) {
  TempWorkDir dir;
  testing::WriteTextFile("print-jobs/photo-a1b2c3.png", "png");
  testing::WriteTextFile("print-jobs/photo-zzzzzz.png", "png");
  testing::WriteTextFile("print-jobs/notes.txt", "keep");
  EXPECT_EQ(RemovePrintJobLeftovers(), 2);
  EXPECT_FALSE(std::filesystem::exists("print-jobs/photo-a1b2c3.png"));
  EXPECT_TRUE(std::filesystem::exists("print-jobs/notes.txt"));
  std::filesystem::remove_all("print-jobs");
  EXPECT_EQ(RemovePrintJobLeftovers(), 0);
}

}  // namespace
}  // namespace pexa
