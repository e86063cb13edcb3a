/*
 * Prints receipts into files and checks what reached them at three depths: one stream byte for
 * byte, others parsed into a readable list of commands, and raster images read back by a barcode
 * reader. Many tests go through PrintToCapture with a product built in memory; those about whole
 * orders first write a manifest, and where needed a kiosk number, for the code to look up. Paths
 * are relative, so a test that touches files creates its TempWorkDir before anything else. The
 * failure tests separate errors that end the receipt from those that only cost a section or the
 * cut and leave a warning.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "barcode_reader.h"
#include "escpos_parser.h"
#include "file_limit.h"
#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/json.h"
#include "services/receipt.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace er = escpos_reader;
using testing::Bytes;
using testing::FileSizeLimit;
using testing::ReadBarcodeImage;
using testing::ReadTextFile;
using testing::TempWorkDir;
using testing::WriteTextFile;

constexpr const char* kMugs = "11111111-1111-1111-1111-111111111111";
constexpr const char* kSmallMugs = "22222222-2222-2222-2222-222222222222";
constexpr const char* kMugProduct = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kPlainProduct = "aaaaaaaa-0000-0000-0000-000000000002";

// A manifest with a mug (SKU and EAN, in a sub-category priced by its parent) and a plain product.
void WriteManifest(const Json& settings = Json::object(), const std::string& ean = "5901234123457") {
  // The mug sits in the sub-category "Small", yet the full receipt expects the line "Mugs": the
  // name printed is that of the parent category. The plain product is directly in "Mugs" and
  // prints the same name.
  Json m = {
      {"id", "99999999-9999-9999-9999-999999999999"},
      {"name", "Test site"},
      {"categories",
       {{{"id", kMugs}, {"name", "Mugs"}, {"price", 12.5}},
        {{"id", kSmallMugs}, {"parentId", kMugs}, {"name", "Small"}}}},
      {"products",
       {{{"id", kMugProduct},
         {"categoryId", kSmallMugs},
         {"thumbnailImage", "images/t.png"},
         {"productImage", "images/mug.png"},
         {"configureRegion", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}, {"color", "#ff0000"}}},
         {"sku", "MUG-01"},
         {"ean", ean}},
        {{"id", kPlainProduct}, {"categoryId", kMugs}, {"thumbnailImage", "images/p.png"}}}},
  };
  // The merge is shallow: a key in settings replaces the whole default value, so passing
  // "products" would drop both products above. Barcode type and collection message have no default
  // here, and a test that does not pass them runs with them absent.
  m.update(settings);
  WriteTextFile("resources/manifest.json", m.dump(2));
}

void WriteKioskNumber(int number) {
  WriteTextFile("resources/config.json", Json{{"kioskType", "order"}, {"kioskNumber", number}}.dump(), 0600);
}

// The product printed is the one passed beside the order, not this ProductID: the byte-for-byte
// test prints this order with kPlainProduct and gets neither SKU nor EAN.
Order MugOrder(std::int64_t id) {
  Order order;
  order.ID = id;
  order.ProductID = kMugProduct;
  order.CustomizedText = std::vector<std::string>{"Alice"};
  order.CustomerName = "Alice";
  return order;
}

// The stream as a readable list: texts, commands and raster sizes.
std::vector<std::string> Describe(const std::vector<er::Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // There is no default branch, so a compiler that checks enum switches can point out a kind
    // added to the parser but not handled here.
    switch (item.kind) {
      case er::Kind::kText:
        out.push_back("T:" + item.bytes);
        break;
      case er::Kind::kReset:
        out.push_back("RESET");
        break;
      case er::Kind::kHeatControl:
        out.push_back("HEAT");
        break;
      case er::Kind::kAlign:
        out.push_back("ALIGN " + std::to_string(item.value));
        break;
      case er::Kind::kBold:
        out.push_back("BOLD " + std::to_string(item.value));
        break;
      case er::Kind::kPrintMode:
        out.push_back("MODE " + std::to_string(item.value));
        break;
      case er::Kind::kLineFeed:
        out.push_back("LF");
        break;
      case er::Kind::kCut:
        out.push_back("CUT " + std::to_string(item.value));
        break;
      case er::Kind::kRaster:
        // The width is in bytes of eight dots, the height in rows: "RASTER 48x384" is a square of
        // 384 dots.
        out.push_back("RASTER " + std::to_string(item.bytes_per_row) + "x" + std::to_string(item.rows));
        break;
      case er::Kind::kUnknown:
        out.push_back("UNKNOWN");
        break;
    }
  }
  return out;
}

// A receipt laid out by PrintReceipt into a capture file.
std::string PrintToCapture(const ProductForReceipt& product, std::int64_t kiosk, std::int64_t order_id,
                           const std::string& barcode_type, const std::string& message, const std::string& logo,
                           Status* result = nullptr) {
  // Several tests call this repeatedly in one directory and look only at the latest receipt, so
  // they rely on opening capture.bin to discard what an earlier call left there.
  auto printer = NewThermalPrinter("capture.bin");
  EXPECT_TRUE(printer.has_value());
  auto st = PrintReceipt(*printer, MugOrder(order_id), product, kiosk, barcode_type, message, logo);
  // The status is handed out rather than checked here, because some callers provoke a failure on
  // purpose.
  if (result) *result = st;
  (void)printer->Close();
  // Read only after Close. When the receipt broke off, this returns the part that was written.
  return ReadTextFile("capture.bin");
}

// Sku and Ean stay empty, which leaves out their lines and the whole till barcode section, so the
// name is followed directly by the footer.
ProductForReceipt PlainProduct() {
  ProductForReceipt p;
  p.ID = kPlainProduct;
  p.Name = "Mugs";
  return p;
}

TEST(ReceiptTest, OrderReference) {
  // The widths 2 and 4 are minimums: shorter numbers are padded with zeros, longer ones such as
  // 12345 or kiosk 123 are kept whole.
  EXPECT_EQ(formatOrderReference(1, 42), "01-0042");
  EXPECT_EQ(formatOrderReference(12, 12345), "12-12345");
  EXPECT_EQ(formatOrderReference(0, 42), "00-0042");
  EXPECT_EQ(formatOrderReference(3, 7), "03-0007");
  EXPECT_EQ(formatOrderReference(123, 0), "123-0000");
}

// Kiosk 1, order 42, QR, no collection message, no SKU, EAN or logo setting: exactly this stream.
TEST(ReceiptTest, QRReceiptStreamByteForByte) {
  TempWorkDir dir;
  WriteManifest({{"barcodeType", "qr"}});
  WriteKioskNumber(1);
  auto st = PrintOrderReceiptToPrinter(MugOrder(42), kPlainProduct, "capture.bin");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  std::string s = ReadTextFile("capture.bin");

  // Reset, heat control with its three parameters, centring, the heading, then the raster header:
  // 48 bytes per row and 0x80, 0x01, low byte first, for 0x180 = 384 rows.
  std::string head = Bytes({0x1b, 0x40, 0x1b, 0x37, 0x64, 0x02, 0x00, 0x1b, 0x61, 0x01}) + "Artwork Barcode:\n" +
                     Bytes({0x1d, 0x76, 0x30, 0x00, 48, 0, 0x80, 0x01});
  ASSERT_TRUE(s.starts_with(head));
  // Skips the 48 * 384 = 18432 bytes of QR dots; they are judged further down by decoding them,
  // not by comparing bytes.
  size_t qr_end = head.size() + 48 * 384;
  // Alignment is sent again after the image and before the footer although it has not changed, so
  // both repeats belong to the expected stream. The logo's header closes this part: 25 bytes, or
  // 200 dots, by 108 rows.
  std::string middle = Bytes({0x1b, 0x61, 0x01, 0x0a}) + "Order Ref: 01-0042\n" + "Mugs\n" +
                       Bytes({0x1b, 0x61, 0x01, 0x0a, 0x0a}) + Bytes({0x1d, 0x76, 0x30, 0x00, 25, 0, 108, 0});
  ASSERT_EQ(s.substr(qr_end, middle.size()), middle);
  size_t logo_end = qr_end + middle.size() + 25 * 108;
  // The newline ending the text and the four after it are the five "LF" items before the cut in
  // the full receipt's list.
  std::string tail = "\nPowered by Loomwise\n" + std::string(4, '\n') + Bytes({0x1d, 0x56, 0x01});
  EXPECT_EQ(s.substr(logo_end), tail);

  auto rasters = er::Rasters(er::Parse(s));
  ASSERT_EQ(rasters.size(), 2u);
  auto code = ReadBarcodeImage(er::RasterImage(rasters[0]));
  EXPECT_EQ(code.format, "QRCode");
  EXPECT_EQ(code.text, "01-0042");
  EXPECT_EQ(code.ec_level, "M");
  // The embedded logo goes out unscaled, exactly as the printer would be sent it from the PNG.
  auto logo = DecodeImage(*EmbeddedFile(kEmbeddedReceiptLogo));
  ASSERT_TRUE(logo.has_value());
  // A second printer on a file of its own gets the bitmap and nothing else. The bytes can only
  // match because opening a printer writes nothing; the reset comes from a separate Initialize.
  auto expect_logo = NewThermalPrinter("logo.bin");
  ASSERT_TRUE(expect_logo->PrintBitmap(*logo).has_value());
  (void)expect_logo->Close();
  // Stepping back 8 bytes includes the raster header at the end of the middle part, so header and
  // dots, 8 + 2700 bytes, are compared together.
  EXPECT_EQ(s.substr(qr_end + middle.size() - 8, 8 + 25 * 108), ReadTextFile("logo.bin"));
}

// The default printer found through PEXA_DEVICE_ROOT; a full receipt with every section.
TEST(ReceiptTest, FullReceiptOnTheDefaultPrinterScans) {
  TempWorkDir dir;
  // No barcode type is set, so the artwork code comes out as Code128 and not as QR.
  WriteManifest({{"collectionMessage", "Please collect your order from the counter"}});
  WriteKioskNumber(3);
  // An empty regular file stands in for the device: discovery accepts it as a ready thermal
  // printer, and the receipt can then be read back from it.
  WriteTextFile("devroot/dev/usb/lp0", "", 0666);
  testing::ScopedEnv root("PEXA_DEVICE_ROOT", (dir.Path() + "/devroot").c_str());
  auto st = PrintOrderReceipt(MugOrder(7), kMugProduct);
  ASSERT_TRUE(st.has_value()) << st.error().message;

  std::string s = ReadTextFile("devroot/dev/usb/lp0");
  auto items = er::Parse(s);
  // Large text wraps at 16 bytes: "Please collect" has 14 and would reach 19 with "your". Without
  // a barcode type the artwork raster is 51 bytes, or 408 dots, wide and 100 rows high, while the
  // till barcode has 120 rows.
  std::vector<std::string> want = {"RESET",
                                   "HEAT",
                                   "ALIGN 1",
                                   "MODE 56",
                                   "T:Please collect",
                                   "LF",
                                   "T:your order from",
                                   "LF",
                                   "T:the counter",
                                   "LF",
                                   "MODE 0",
                                   "ALIGN 1",
                                   "T:Artwork Barcode:",
                                   "LF",
                                   "RASTER 51x100",
                                   "ALIGN 1",
                                   "LF",
                                   "T:Order Ref: 03-0007",
                                   "LF",
                                   "T:SKU: MUG-01",
                                   "LF",
                                   "T:Mugs",
                                   "LF",
                                   "ALIGN 1",
                                   "LF",
                                   "LF",
                                   "BOLD 1",
                                   "T:TILL BARCODE:",
                                   "LF",
                                   "LF",
                                   "T:Qty: 1",
                                   "LF",
                                   "BOLD 0",
                                   "RASTER 51x120",
                                   "LF",
                                   "T:EAN: 5901234123457",
                                   "LF",
                                   "ALIGN 1",
                                   "LF",
                                   "LF",
                                   "RASTER 25x108",
                                   "LF",
                                   "T:Powered by Loomwise",
                                   "LF",
                                   "LF",
                                   "LF",
                                   "LF",
                                   "LF",
                                   "CUT 1"};
  EXPECT_EQ(Describe(items), want);

  // Rasters come in the order of printing: artwork code, till barcode, logo.
  auto rasters = er::Rasters(items);
  ASSERT_EQ(rasters.size(), 3u);
  auto artwork = ReadBarcodeImage(er::RasterImage(rasters[0]));
  EXPECT_EQ(artwork.format, "Code128");
  EXPECT_EQ(artwork.text, "03-0007") << "exactly the reference's 7 characters";
  auto till = ReadBarcodeImage(er::RasterImage(rasters[1]));
  EXPECT_EQ(till.format, "EAN-13");
  EXPECT_EQ(till.text, "5901234123457");
}

// Counts dark dots. The tests compare the count between two pictures or with a low floor, because
// the exact number depends on how the glyphs are drawn.
int Ink(const Image& image) {
  int ink = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) ink += IsDarkDot(image.At(x, y)) ? 1 : 0;
  }
  return ink;
}

// A UK catalogue's texts: a line with "é" or "£" goes as a picture of the line, so the printer gets
// no text byte above 0x7F; the lines around it stay text.
TEST(ReceiptTest, LinesOutsideAsciiGoAsPicturesOfThemselves) {
  TempWorkDir dir;
  ProductForReceipt product;
  product.Name = "Café Mug";
  product.Sku = "MUG-01";
  // The message wraps into "Collect at the", "till, £2 off" and "next time". Only the middle line
  // holds a character outside ASCII, so text, picture and text follow each other within one
  // message.
  std::string s = PrintToCapture(product, 1, 42, "qr", "Collect at the till, £2 off next time", "");
  auto items = er::Parse(s);
  for (const auto& item : items) {
    // Raster data may hold any byte value, so only text items are held to the limit.
    if (item.kind != er::Kind::kText) continue;
    for (char c : item.bytes) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << item.bytes;
  }
  auto described = Describe(items);
  // The first 26 items run to the line feed after the logo; the rest of the footer is left to
  // other tests.
  std::vector<std::string> head(described.begin(), described.begin() + 26);
  // A picture line has no "LF" of its own, unlike the text lines around it. Its height follows the
  // text size: 48 rows in the large message, 24 for the product name.
  std::vector<std::string> want = {"RESET",
                                   "HEAT",
                                   "ALIGN 1",
                                   "MODE 56",
                                   "T:Collect at the",
                                   "LF",
                                   "RASTER 48x48",  // till, £2 off
                                   "T:next time",
                                   "LF",
                                   "MODE 0",
                                   "ALIGN 1",
                                   "T:Artwork Barcode:",
                                   "LF",
                                   "RASTER 48x384",
                                   "ALIGN 1",
                                   "LF",
                                   "T:Order Ref: 01-0042",
                                   "LF",
                                   "T:SKU: MUG-01",
                                   "LF",
                                   "RASTER 48x24",  // Café Mug
                                   "ALIGN 1",
                                   "LF",
                                   "LF",
                                   "RASTER 25x108",
                                   "LF"};
  EXPECT_EQ(head, want);

  // The pictures show the lines' own characters: the accent and the pound sign are drawn.
  auto rasters = er::Rasters(items);
  // In order: the message line, the QR code, the product name and the logo, hence the indexes 0
  // and 2 below.
  ASSERT_EQ(rasters.size(), 4u);
  Image message = er::RasterImage(rasters[0]);
  Image name = er::RasterImage(rasters[2]);
  EXPECT_GT(Ink(name), 100);
  // Drawn at the same heights as the printed lines, 24 and 48, so that the missing accent or pound
  // sign is the only difference in the ink.
  auto plain_name = TextLineImage("Cafe Mug", 24);
  auto no_pound = TextLineImage("till, 2 off", 48);
  ASSERT_TRUE(plain_name && no_pound);
  EXPECT_GT(Ink(name), Ink(*plain_name)) << "the accent adds ink";
  EXPECT_GT(Ink(message), Ink(*no_pound)) << "the pound sign adds ink";

  // A line too long for the paper at its size is drawn smaller, never cut off at the edges.
  auto wide = TextLineImage(std::string(40, 'W') + "é", 24);
  ASSERT_TRUE(wide);
  // Blank first and last columns in every row show that no glyph reaches the edge of the picture.
  for (int y = 0; y < wide->height; ++y) {
    EXPECT_FALSE(IsDarkDot(wide->At(0, y)) || IsDarkDot(wide->At(wide->width - 1, y)));
  }
}

TEST(ReceiptTest, BarcodeTypeOnlyLowerCaseQRGivesQR) {
  TempWorkDir dir;
  struct Case {
    std::string type, format;
  };
  // The comparison is exact: "QR" in capitals, an empty value and any other name here give
  // Code128. The reference has 8 characters this time, so both formats are also read back with a
  // five-digit order number.
  for (const auto& c :
       std::vector<Case>{{"qr", "QRCode"}, {"QR", "Code128"}, {"", "Code128"}, {"code128", "Code128"}}) {
    std::string s = PrintToCapture(PlainProduct(), 12, 12345, c.type, "", "");
    auto rasters = er::Rasters(er::Parse(s));
    ASSERT_FALSE(rasters.empty()) << c.type;
    auto read = ReadBarcodeImage(er::RasterImage(rasters[0]));
    EXPECT_EQ(read.format, c.format) << c.type;
    EXPECT_EQ(read.text, "12-12345") << c.type;
  }
}

// The texts between "large" and "normal" of the collection message section.
std::vector<std::string> CollectionSection(const std::string& message) {
  auto d = Describe(er::Parse(PrintToCapture(PlainProduct(), 1, 1, "", message, "")));
  std::vector<std::string> section;
  auto large = std::find(d.begin(), d.end(), "MODE 56");
  // "MODE 56" is sent only for the collection message, so its absence means the section was left
  // out. The marker keeps that apart from an empty list, which means the section was opened but
  // held no line.
  if (large == d.end()) return {"no section"};
  // Stepping back is valid because reset and heat control always come before the section.
  EXPECT_EQ(*(large - 1), "ALIGN 1");
  for (auto it = large + 1; it != d.end() && *it != "MODE 0"; ++it) {
    // Text lines end in a line feed and pictures do not; dropping the feeds leaves one entry per
    // printed line in both cases.
    if (*it != "LF") section.push_back(it->starts_with("T:") ? it->substr(2) : *it);
  }
  return section;
}

TEST(ReceiptTest, CollectionMessageWrapping) {
  TempWorkDir dir;
  struct Case {
    std::string message;
    std::vector<std::string> lines;
  };
  // Sixteen bytes are the limit: "ABCDEFGHIJKLMNOP" and "spaced out words" fill it exactly. A
  // longer word gets a line of its own and is not split. Runs of blanks, tabs and newlines count
  // as one space, and a message of blanks alone has no lines.
  std::vector<Case> cases = {
      {"Please collect your order from the counter", {"Please collect", "your order from", "the counter"}},
      {"ABCDEFGHIJKLMNOP", {"ABCDEFGHIJKLMNOP"}},
      {"ABCDEFGHIJKLMNOPQRST", {"ABCDEFGHIJKLMNOPQRST"}},
      {"Hi ABCDEFGHIJKLMNOPQRST ok", {"Hi", "ABCDEFGHIJKLMNOPQRST", "ok"}},
      {"   ", {}},
      {"  spaced\t\tout \n words  ", {"spaced out words"}},
      {"Thank you! Abholung an der Kasse", {"Thank you!", "Abholung an der", "Kasse"}},
      // Bytes, not characters: "Grüße" is 7 bytes.
      {"Grüße Grüße Grüße", {"Grüße Grüße", "Grüße"}},
  };
  for (const auto& c : cases) {
    // A line outside ASCII goes as a picture of itself, as wide as the paper, in large text's height.
    auto printed = c.lines;
    for (auto& line : printed) {
      if (std::any_of(line.begin(), line.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
        line = "RASTER 48x48";
      }
    }
    // Checks the printed section first, with picture lines replaced by their raster size, then the
    // wrapping function alone, which still returns the original text.
    EXPECT_EQ(CollectionSection(c.message), printed) << c.message;
    EXPECT_EQ(CollectionMessageLines(c.message), c.lines) << c.message;
  }
  // An empty message omits the section entirely, while the blank one above still switches to large
  // text and back.
  EXPECT_EQ(CollectionSection(""), std::vector<std::string>{"no section"});
}

TEST(ReceiptTest, FooterLogoChoices) {
  TempWorkDir dir;
  auto write_png = [](const std::string& path, int w, int h) {
    auto png = EncodePNG(Image::Filled(w, h, 0, 0, 0));
    WriteTextFile(path, *png);
  };
  write_png("resources/images/big.png", 600, 300);
  write_png("resources/images/odd.png", 289, 289);
  write_png("resources/images/small.png", 150, 80);
  WriteTextFile("resources/images/logo.gif", "GIF89a\x01\x00\x01\x00");
  write_png("secret.png", 100, 100);  // beside "resources": never loaded as a logo

  struct Case {
    std::string logo;
    std::string raster;
    std::string warning;  // empty: none
  };
  // A logo wider than 200 dots is scaled down in proportion: 600x300 becomes 200x100, which is 25
  // bytes by 100 rows. A smaller one is not enlarged: 150 dots need 18.75 bytes, rounded up to 19,
  // by 80 rows. A logo that cannot be loaded is replaced by the embedded one, 25x108, with a
  // warning.
  std::vector<Case> cases = {
      {"", "RASTER 25x108", ""},
      {"images/big.png", "RASTER 25x100", ""},
      {"images/odd.png", "RASTER 25x199", ""},  // 289 * (200 / 289) truncates to 199
      {"images/small.png", "RASTER 19x80", ""},
      {"images/missing.png", "RASTER 25x108",
       "Warning: Failed to load logo resources/images/missing.png: open resources/images/missing.png: no such file "
       "or directory\n"},
      {"images/logo.gif", "RASTER 25x108",
       "Warning: Failed to load logo resources/images/logo.gif: image: unknown format\n"},
      {"../secret.png", "RASTER 25x108",
       "Warning: Failed to load logo secret.png: path \"../secret.png\" leaves resources\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto d = Describe(er::Parse(PrintToCapture(PlainProduct(), 1, 1, "qr", "", c.logo)));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(d.size(), 9u);
    // Counted from the end, since what comes before may vary: logo, line feed, text, five line
    // feeds and the cut make nine items.
    EXPECT_EQ(d[d.size() - 9], c.raster) << c.logo;
    EXPECT_EQ(d[d.size() - 8], "LF") << c.logo;
    EXPECT_EQ(out, c.warning) << c.logo;
  }
}

TEST(ReceiptTest, TillBarcodeFailureOnlySkipsItsSection) {
  TempWorkDir dir;
  ProductForReceipt product = PlainProduct();
  // The first twelve digits weigh 17 + 3 * 22 = 83, so the check digit that completes them to 90
  // is 7, not 8.
  product.Ean = "5901234123458";  // wrong check digit
  ::testing::internal::CaptureStdout();
  Status st;
  auto d = Describe(er::Parse(PrintToCapture(product, 1, 1, "", "", "", &st)));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(out.starts_with("Warning: Failed to print till barcode: failed to encode EAN: ")) << out;
  // The heading goes out before the EAN is encoded, so it is on paper even when encoding fails.
  auto heading = std::find(d.begin(), d.end(), "T:Qty: 1");
  ASSERT_NE(heading, d.end());
  // Heading lines are on paper; then straight to the footer.
  std::vector<std::string> next(heading, heading + 6);
  // Bold is switched off despite the failure, otherwise the footer would print in bold. On success
  // the raster, a line feed and the EAN text would stand between "BOLD 0" and "ALIGN 1".
  EXPECT_EQ(next, (std::vector<std::string>{"T:Qty: 1", "LF", "BOLD 0", "ALIGN 1", "LF", "LF"}));
  EXPECT_EQ(d.back(), "CUT 1");

  // No EAN at all: from the product name straight to the footer's two line feeds.
  auto plain = Describe(er::Parse(PrintToCapture(PlainProduct(), 1, 1, "", "", "")));
  auto name = std::find(plain.begin(), plain.end(), "T:Mugs");
  ASSERT_NE(name, plain.end());
  EXPECT_EQ(std::vector<std::string>(name, name + 6),
            (std::vector<std::string>{"T:Mugs", "LF", "ALIGN 1", "LF", "LF", "RASTER 25x108"}));
}

TEST(ReceiptTest, Failures) {
  TempWorkDir dir;
  WriteManifest();
  {
    // The directory exists but holds no device, so discovery itself succeeds and finds nothing.
    std::filesystem::create_directories("emptyroot/dev/usb");
    testing::ScopedEnv root("PEXA_DEVICE_ROOT", (dir.Path() + "/emptyroot").c_str());
    auto st = PrintOrderReceipt(MugOrder(1), kMugProduct);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "failed to get default printer: no thermal printer available");
  }

  // The product is looked up before the printer is opened, so an unknown id leaves no trace on the
  // device.
  auto unknown = PrintOrderReceiptToPrinter(MugOrder(1), "no-such-product", "capture.bin");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "failed to get product details: product not found with ID: no-such-product");
  EXPECT_FALSE(PathExists("capture.bin")) << "the device is not even opened";

  // The parent directory does not exist, and opening a printer does not create it. The message
  // carries one prefix for each layer it passed through.
  auto no_device = PrintOrderReceiptToPrinter(MugOrder(1), kMugProduct, "missing/lp0");
  ASSERT_FALSE(no_device.has_value());
  EXPECT_EQ(no_device.error().message,
            "failed to open printer missing/lp0: failed to open printer device: open missing/lp0: no such file or "
            "directory");

  // No configuration: kiosk 0.
  ASSERT_TRUE(PrintOrderReceiptToPrinter(MugOrder(42), kMugProduct, "capture.bin").has_value());
  auto rasters = er::Rasters(er::Parse(ReadTextFile("capture.bin")));
  ASSERT_FALSE(rasters.empty());
  EXPECT_EQ(ReadBarcodeImage(er::RasterImage(rasters[0])).text, "00-0042");
}

TEST(ReceiptTest, WriteFailuresEndOrSpareTheReceipt) {
  TempWorkDir dir;
  Status st;
  {
    // With a limit of 0 even the first write, the reset, fails. The inner block lifts the limit
    // again before the checks.
    FileSizeLimit limit(0);
    PrintToCapture(PlainProduct(), 1, 1, "", "", "", &st);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "failed to initialize printer: write capture.bin: file too large");

  // The artwork image breaks off: the receipt ends there, without footer or cut.
  {
    // 27 bytes of commands and heading come before the image, so the limit of 200 falls inside its
    // dots.
    FileSizeLimit limit(200);
    PrintToCapture(PlainProduct(), 1, 1, "", "", "", &st);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "failed to print artwork barcode: write capture.bin: file too large");
  // Exactly 200 bytes: the part that still fitted was kept and nothing was written after it.
  EXPECT_EQ(ReadTextFile("capture.bin").size(), 200u);

  // Only the cut fails: a warning, and the receipt counts as printed.
  size_t full = PrintToCapture(PlainProduct(), 1, 1, "", "", "").size();
  ::testing::internal::CaptureStdout();
  {
    // The cut command is the last 3 bytes of the stream, so this limit lets everything else
    // through. It only works because the full length was measured with the same arguments.
    FileSizeLimit limit(full - 3);
    PrintToCapture(PlainProduct(), 1, 1, "", "", "", &st);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(out, "Warning: Cut command failed (printer may not support cutting): write capture.bin: file too large\n");
}

}  // namespace
}  // namespace pexa
