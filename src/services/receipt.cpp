/*
 * Prints an order's receipt on a thermal printer, from finding the device down to the final cut.
 * The public entry points feed one another: the default printer is found, the product and kiosk
 * number are resolved, the manifest settings are read and the device opened, and PrintReceipt then
 * lays the paper out from top to bottom. Most text and formatting calls drop their status, so
 * PrintReceipt asks JobGoesOn between sections to learn whether the printer is still there. Text
 * passes through PrintLine where it may hold characters outside ASCII, which TextLineImage draws
 * as a picture.
 */
#include "services/receipt.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/log.h"
#include "services/barcode.h"
#include "services/config.h"
#include "services/photo_compositor.h"
#include "services/printer_linux.h"

namespace pexa {

namespace {

// Counted in UTF-8 bytes, not characters: "£" uses two of the 16.
constexpr size_t kCollectionLineBytes = 16;
constexpr int kReceiptQRCodeSize = 384;
constexpr int kCode128Width = 384;
constexpr int kCode128Height = 80;
constexpr int kEANWidth = 384;
constexpr int kEANHeight = 100;
constexpr int kLogoMaxWidth = 200;
// Text lines the printer's font A draws 24 dots high, 48 in large text (double height).
constexpr int kNormalLineDots = 24;
constexpr int kLargeLineDots = 48;

// The cast matters where char is signed: bytes above 0x7F would be negative there and pass the
// comparison. Empty text counts as ASCII.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the job can go on: an empty write sends nothing and fails only once the printer has
// stalled or gone away (unplugged), which ends the whole receipt.
Status JobGoesOn(ThermalPrinter& printer) { return printer.PrintText(""); }

// One line of the receipt's text and its line feed. A printer's own character set has no "£" or
// "é" it would read from UTF-8, so a line with any character outside ASCII goes as a picture of
// the line; an ASCII line goes as it always did.
Status PrintLine(ThermalPrinter& printer, std::string_view line, int height) {
  // An empty line takes this way too and goes out as a bare line feed.
  if (IsAscii(line)) return printer.PrintText(std::string(line) + "\n");
  auto image = TextLineImage(line, height);
  if (!image) {
    // Never bytes above 0x7F: the line loses its other characters rather than printing garbage.
    std::string ascii;
    for (char c : line) ascii.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    Logf("Warning: Failed to draw receipt line: {}", image.error().message);
    return printer.PrintText(ascii + "\n");
  }
  return printer.PrintBitmap(*image);
}

// Length of the white-space character at s[i] (ASCII and the Unicode spaces in UTF-8), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  // The caller must pass i < s.size(). Bytes past the end read as 0 through next, so a sequence
  // cut short there matches nothing.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0. The no-break space therefore separates words here like an ordinary one.
  if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
  if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && next(1) == 0x80 &&
      ((next(2) >= 0x80 && next(2) <= 0x8a) || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < s.size();) {
    // Other characters are copied a byte at a time. That cannot split a character in valid UTF-8,
    // because SpaceAt matches only on an ASCII or lead byte, never on a continuation byte.
    if (size_t n = SpaceAt(s, i)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word. The
      // empty check above keeps runs of spaces from giving empty words.
      word.clear();
      i += n;
    } else {
      word.push_back(s[i++]);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Goes back to normal text at the end, since the sections that follow do not set the size
// themselves. Write failures are not reported here; a lost printer shows at a later step of
// PrintReceipt.
void printCollectionMessage(ThermalPrinter& printer, const std::string& message) {
  printer.AlignCenter();
  printer.LargeText();
  for (const auto& line : CollectionMessageLines(message)) PrintLine(printer, line, kLargeLineDots);
  printer.NormalText();
}

// Only the exact value "qr" selects a QR code; anything else, including the empty string of a
// kiosk without a manifest, gives Code 128. A failure here ends the receipt, unlike one in the
// till barcode.
Status printArtworkBarcode(ThermalPrinter& printer, const std::string& reference, const std::string& barcode_type) {
  printer.AlignCenter();
  printer.PrintText("Artwork Barcode:\n");
  Image image = PEXA_TRY(barcode_type == "qr" ? GenerateQRCodeImage(reference, kReceiptQRCodeSize)
                                              : GenerateCode128Image(reference, kCode128Width, kCode128Height));
  return printer.PrintBitmap(image);
}

void printOrderInfo(ThermalPrinter& printer, const std::string& reference, const ProductForReceipt& product) {
  printer.AlignCenter();
  printer.LineFeed(1);
  printer.PrintText(fmt::format("Order Ref: {}\n", reference));
  // SKU and name go through PrintLine because they are free text; the reference is only digits and
  // punctuation, so it can be sent directly.
  if (!product.Sku.empty()) PrintLine(printer, fmt::format("SKU: {}", product.Sku), kNormalLineDots);
  PrintLine(printer, product.Name, kNormalLineDots);
}

// Brings a failure to generate the image and a failure to print it into one Status, which
// printTillBarcode, returning nothing, can then handle in one place.
Status PrintTillBarcodeImage(ThermalPrinter& printer, const std::string& ean) {
  Image image = PEXA_TRY(GenerateEAN13Image(ean, kEANWidth, kEANHeight));
  return printer.PrintBitmap(image);
}

void printTillBarcode(ThermalPrinter& printer, const std::string& ean) {
  printer.AlignCenter();
  printer.LineFeed(2);
  printer.BoldOn();
  printer.PrintText("TILL BARCODE:\n");
  printer.LineFeed(1);
  printer.PrintText("Qty: 1\n");
  // Bold ends before the image is tried, so the early return below cannot leave it on for the
  // footer.
  printer.BoldOff();
  if (auto st = PrintTillBarcodeImage(printer, ean); !st) {
    // A printer that stalled or went away ends the whole receipt, which says so once.
    if (JobGoesOn(printer)) Logf("Warning: Failed to print till barcode: {}", st.error().message);
    return;
  }
  printer.LineFeed(1);
  printer.PrintText(fmt::format("EAN: {}\n", ean));
}

// The manifest's logo, else the embedded one; nothing when neither decodes.
std::optional<Image> ReceiptLogoImage(const std::string& receipt_logo) {
  if (!receipt_logo.empty()) {
    // The manifest's path stays below "resources": one that climbs out is not loaded.
    auto path = JoinWithin(kResourcesDir, receipt_logo);
    // A refused path and a file that fails to load end up in the same Result, so one warning
    // covers both and the embedded logo is tried next.
    auto logo = path ? LoadImageFile(*path) : Result<Image>(std::unexpected(path.error()));
    if (logo) return std::move(*logo);
    Logf("Warning: Failed to load logo {}: {}", path ? *path : JoinPath(kResourcesDir, receipt_logo),
         logo.error().message);
  }
  if (auto data = EmbeddedFile(kEmbeddedReceiptLogo)) {
    if (auto logo = DecodeImage(*data)) return std::move(*logo);
  }
  return std::nullopt;
}

void printFooter(ThermalPrinter& printer, const std::string& receipt_logo) {
  printer.AlignCenter();
  printer.LineFeed(2);
  if (auto logo = ReceiptLogoImage(receipt_logo)) {
    if (logo->width > kLogoMaxWidth) {
      // Scales both sides by the same factor: a 400 by 300 logo gives 0.5 and becomes 200 by 150.
      // Narrower logos keep their size.
      double s = static_cast<double>(kLogoMaxWidth) / logo->width;
      *logo = ResizeNearest(*logo, static_cast<int>(logo->width * s), static_cast<int>(logo->height * s));
    }
    // A logo that fails on a working printer costs only a warning. If the printer is gone, nothing
    // is logged here and PrintReceipt's check after the footer returns the error.
    if (auto st = printer.PrintBitmap(*logo); !st && JobGoesOn(printer)) {
      Logf("Warning: Failed to print logo: {}", st.error().message);
    }
    printer.LineFeed(1);
  }
  printer.PrintText("Powered by Loomwise\n");
  printer.LineFeed(4);
}

}  // namespace

// Fails when the font or its face is unavailable; PrintLine then falls back to plain ASCII.
Result<Image> TextLineImage(std::string_view text, int height) {
  auto font = PEXA_TRY(PhotoFont());
  // Capitals and descenders fit the line's height; a line too long for the paper gets smaller.
  int size = std::max(height * 4 / 5, 1);
  // Height 24 starts from size 19, height 48 from 38. The std::min keeps the 6 from exceeding size
  // itself on very low lines: height 5 gives 4 for both.
  size = findOptimalFontSize(*font, text, kPaperDots, size, std::min(size, 6), size);
  auto face = font->NewFace(size);
  if (!face) return Wrap("failed to create font face", face.error());
  Image image = Image::Filled(kPaperDots, height, 255, 255, 255);
  // A view into image.pix, four bytes to a pixel, so drawing through it changes the image that is
  // returned.
  RgbaPixels pixels{image.pix.data(), image.width, image.height, static_cast<size_t>(image.width) * 4};
  // Text still wider than the paper makes x negative, which shares the overhang between both
  // edges.
  int x = (kPaperDots - face->MeasureText(text)) / 2;
  // Centres a block seven tenths of the font size tall: height 24 and size 19 give (24 + 13 + 1) /
  // 2 = 19.
  int baseline = (height + size * 7 / 10 + 1) / 2;
  face->DrawText(pixels, x, baseline, Rgba8{0, 0, 0, 255}, text);
  return image;
}

// The widths are minimums, so nothing is cut off: kiosk 1, order 12345 gives "01-12345".
std::string formatOrderReference(std::int64_t kiosk_number, std::int64_t order_id) {
  return fmt::format("{:02d}-{:04d}", kiosk_number, order_id);
}

std::vector<std::string> CollectionMessageLines(std::string_view message) {
  std::vector<std::string> lines;
  std::string line;
  for (auto& word : Words(message)) {
    // The candidate copies the word, which stays intact for starting the next line. "Please
    // collect at the desk" reaches 17 bytes at "at", so it splits into "Please collect" and "at
    // the desk".
    std::string candidate = line.empty() ? word : line + " " + word;
    // Without the check for an empty line, an overlong first word would push an empty line ahead
    // of itself.
    if (candidate.size() > kCollectionLineBytes && !line.empty()) {
      lines.push_back(std::move(line));
      line = std::move(word);
    } else {
      line = std::move(candidate);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

Status PrintReceipt(ThermalPrinter& printer, const Order& order, const ProductForReceipt& product,
                    std::int64_t kiosk_number, const std::string& barcode_type, const std::string& collection_message,
                    const std::string& receipt_logo) {
  if (auto st = printer.Initialize(); !st) return Wrap("failed to initialize printer", st.error());
  if (!collection_message.empty()) printCollectionMessage(printer, collection_message);
  std::string reference = formatOrderReference(kiosk_number, order.ID);
  if (auto st = printArtworkBarcode(printer, reference, barcode_type); !st) {
    return Wrap("failed to print artwork barcode", st.error());
  }
  printOrderInfo(printer, reference, product);
  if (!product.Ean.empty()) printTillBarcode(printer, product.Ean);
  // Catches a printer lost during the order details or till barcode, whose functions return
  // nothing.
  PEXA_TRY(JobGoesOn(printer));
  printFooter(printer, receipt_logo);
  PEXA_TRY(JobGoesOn(printer));
  if (auto st = printer.Cut(); !st) {
    // With the receipt already on paper, a failed cut is an error only if the printer no longer
    // answers.
    PEXA_TRY(JobGoesOn(printer));
    Logf("Warning: Cut command failed (printer may not support cutting): {}", st.error().message);
  }
  return Ok();
}

Status PrintProductReceipt(const Order& order, const ProductForReceipt& product, std::int64_t kiosk_number,
                           const std::string& device_path) {
  std::string barcode_type, collection_message, receipt_logo;
  // Without a manifest the three strings stay empty, which means Code 128, no collection message
  // and the embedded logo.
  if (auto manifest = GetManifest()) {
    barcode_type = manifest->BarcodeType;
    collection_message = manifest->CollectionMessage;
    receipt_logo = manifest->ReceiptLogo;
  }
  auto printer = NewThermalPrinter(device_path);
  if (!printer) return Wrap(fmt::format("failed to open printer {}", device_path), printer.error());
  // The result is kept so that the printer is closed on success and failure alike before it is
  // returned.
  auto result = PrintReceipt(*printer, order, product, kiosk_number, barcode_type, collection_message, receipt_logo);
  (void)printer->Close();
  return result;
}

Status PrintOrderReceiptToPrinter(const Order& order, const std::string& product_id, const std::string& device_path,
                                  std::optional<std::int64_t> kiosk_number) {
  auto product = GetProductDetails(product_id);
  if (!product) return Wrap("failed to get product details", product.error());
  // Tests for absence, not for zero: a caller's explicit 0 is kept.
  if (!kiosk_number) kiosk_number = ConfiguredKioskNumber();
  return PrintProductReceipt(order, *product, *kiosk_number, device_path);
}

Status PrintOrderReceipt(const Order& order, const std::string& product_id, std::optional<std::int64_t> kiosk_number) {
  auto printer = GetThermalPrinter(DeviceRoot());
  if (!printer) return Wrap("failed to get default printer", printer.error());
  // Only the found printer's Name goes on, as the device path to open.
  return PrintOrderReceiptToPrinter(order, product_id, printer->Name, kiosk_number);
}

}  // namespace pexa
