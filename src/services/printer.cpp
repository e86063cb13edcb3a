/*
 * Prints order receipts as ESC/POS bytes on a thermal printer and draws the barcodes they carry.
 * PrintOrderReceipt finds the default printer and hands over to PrintOrderReceiptToPrinter, which
 * gathers the product, the kiosk number and the manifest's texts before it opens the device.
 * PrintReceipt then sends the sections in order, from the collection message to the cut. Barcodes
 * and logos become an Image first and reach the paper through ThermalPrinter::PrintBitmap.
 * ThermalPrinter owns one file descriptor, with -1 for none. A failed reset or artwork barcode
 * ends the receipt; other failures while printing are logged or ignored.
 */
#include "services/printer.h"

#include <cerrno>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/log.h"
#include "services/config.h"
#include "services/printer_linux.h"

namespace pexa {

// ---- ESC/POS device ----

namespace {

// Back to blocking writes, so each write waits until the device has taken all its bytes. A
// failure leaves the descriptor as it was opened.
void clearNonBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

// A path under /dev/ is opened as a device; any other path is a plain file, created or emptied, so
// a new receipt replaces the one before.
Result<ThermalPrinter> NewThermalPrinter(const std::string& devicePath) {
  int fd;
  if (devicePath.starts_with("/dev/")) {
    // Non-blocking so that a serial line without carrier cannot hang the open.
    fd = ::open(devicePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) clearNonBlock(fd);
  } else {
    fd = ::open(devicePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    return Wrap("failed to open printer device", PathError("open", devicePath, errno).error());
  }
  return ThermalPrinter(devicePath, fd);
}

ThermalPrinter::ThermalPrinter(ThermalPrinter&& other) noexcept
    : devicePath_(std::move(other.devicePath_)), device_(other.device_) {
  // The descriptor has one owner: without this the source's destructor would close it under the
  // new object.
  other.device_ = -1;
}

ThermalPrinter& ThermalPrinter::operator=(ThermalPrinter&& other) noexcept {
  if (this != &other) {
    (void)Close();
    devicePath_ = std::move(other.devicePath_);
    device_ = other.device_;
    other.device_ = -1;
  }
  return *this;
}

ThermalPrinter::~ThermalPrinter() { (void)Close(); }

Status ThermalPrinter::Close() {
  if (device_ < 0) return Ok();
  int fd = device_;
  // Cleared before the close, so the destructor after an explicit Close does nothing and a failed
  // close is not repeated on a number that may already belong to another file.
  device_ = -1;
  if (::close(fd) != 0) return PathError("close", devicePath_, errno);
  return Ok();
}

Status ThermalPrinter::write(std::string_view bytes) {
  if (device_ < 0) return PathError("write", devicePath_, EBADF);
  // One command is one write call; only a short write (a signal, a full pipe) continues it.
  while (!bytes.empty()) {
    ssize_t n = ::write(device_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", devicePath_, errno);
    }
    if (n == 0) return PathError("write", devicePath_, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status ThermalPrinter::Initialize() {
  // The reset goes first, or it could undo the heat settings.
  if (auto st = write(escpos::kReset); !st) return st;
  return write(escpos::kHeatControl);
}

Status ThermalPrinter::PrintText(std::string_view text) { return write(text); }

Status ThermalPrinter::LineFeed(int n) {
  for (int i = 0; i < n; ++i) {
    if (auto st = write(escpos::kLineFeed); !st) return st;
  }
  return Ok();
}

Status ThermalPrinter::Cut() { return write(escpos::kCut); }
Status ThermalPrinter::AlignLeft() { return write(escpos::kAlignLeft); }
Status ThermalPrinter::AlignCenter() { return write(escpos::kAlignCenter); }
Status ThermalPrinter::BoldOn() { return write(escpos::kBoldOn); }
Status ThermalPrinter::BoldOff() { return write(escpos::kBoldOff); }
Status ThermalPrinter::LargeText() { return write(escpos::kLargeText); }
Status ThermalPrinter::NormalText() { return write(escpos::kNormalText); }

// Tells whether a pixel prints black. The channels count as already multiplied by alpha, so the
// missing part is simply added as white. Black with alpha 0x8000 gains 0x7fff and is just dark;
// with alpha 0x7fff it gains 0x8000 and stays white.
bool IsDarkDot(Rgba64 c) {
  if (c.a == 0) return false;
  uint32_t r = c.r, g = c.g, b = c.b;
  if (c.a < 0xffff) {
    // Laid over white paper.
    uint32_t paper = 0xffff - c.a;
    r += paper;
    g += paper;
    b += paper;
  }
  uint32_t lum = (299 * r + 587 * g + 114 * b) / 1000;
  return lum < 0x8000;
}

Status ThermalPrinter::PrintBitmap(const Image& image) {
  int w = image.width < 0 ? 0 : image.width;
  int h = image.height < 0 ? 0 : image.height;
  // Rounded up to whole bytes: 10 pixels take 2 bytes, and the 6 spare bits stay white.
  int bytesPerRow = (w + 7) / 8;
  // The header has 16 bits for each size; a larger image would have its tail read as commands.
  if (bytesPerRow > 0xffff || h > 0xffff) {
    return Failf("image of {} x {} pixels is too large for a raster command", w, h);
  }
  std::string header(escpos::kRasterPrefix);
  // Both sizes go low byte first, the width in bytes and the height in dots. An image of 384 x 384
  // gives 48, 0 and then 128, 1.
  header.push_back(static_cast<char>(bytesPerRow % 256));
  header.push_back(static_cast<char>(bytesPerRow / 256));
  header.push_back(static_cast<char>(h % 256));
  header.push_back(static_cast<char>(h / 256));
  if (auto st = write(header); !st) return st;
  std::string row(static_cast<size_t>(bytesPerRow), '\0');
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), '\0');
    for (int x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in the second byte.
      if (IsDarkDot(image.At(x, y))) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    }
    if (auto st = write(row); !st) return st;
  }
  return Ok();
}

// ---- barcode, QR code and image helpers ----

namespace {

constexpr int kBarcodeFrame = 10;

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// zxing reports failures as exceptions; they become the cause's text here.
Result<ZXing::BitMatrix> Encode(ZXing::BarcodeFormat format, std::string_view data) {
  try {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(0);
    if (format == ZXing::BarcodeFormat::QRCode) {
      writer.setEccLevel(4);  // level M
      // Plain ASCII needs no ECI header; anything else goes out as UTF-8, marked as such, since
      // the encoder would otherwise squeeze it into Latin-1 and lose characters.
      writer.setEncoding(IsASCII(data) ? ZXing::CharacterSet::ISO8859_1 : ZXing::CharacterSet::UTF8);
    }
    // Sizes of zero ask for the smallest matrix, one cell per module; the callers scale it
    // themselves.
    return writer.encode(std::string(data), 0, 0);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Image WhiteCanvas(int w, int h) { return Image::Filled(w, h, 255, 255, 255); }

// Bars of whole-pixel modules, centred in width, full height, inside a white frame.
Result<Image> LinearBarcodeImage(const ZXing::BitMatrix& symbol, int width, int height) {
  int n = symbol.width();
  // Whole pixels per module keep the bar widths in proportion. The 95 modules of an EAN-13 in 384
  // pixels get 4 each, 380 in all, and left becomes 2. A symbol with more modules than pixels
  // gives 0 and is refused.
  int f = n > 0 ? width / n : 0;
  if (f <= 0) {
    return Failf("cannot scale a symbol of {} modules to {} pixels", n, width);
  }
  int left = (width - n * f) / 2;
  int h = height < 0 ? 0 : height;
  Image canvas = WhiteCanvas(width + 2 * kBarcodeFrame, h + 2 * kBarcodeFrame);
  for (int m = 0; m < n; ++m) {
    if (!symbol.get(m, 0)) continue;
    for (int dx = 0; dx < f; ++dx) {
      int x = kBarcodeFrame + left + m * f + dx;
      for (int y = 0; y < h; ++y) canvas.SetNRGBA8(x, kBarcodeFrame + y, 0, 0, 0, 255);
    }
  }
  return canvas;
}

}  // namespace

// Scales by looking up the module under each pixel, so modules may differ by one pixel in size: 25
// modules in 384 pixels are 15 or 16 wide. A size below the module count is raised to it, or whole
// modules would vanish.
Result<Image> GenerateQRCodeImage(std::string_view text, int size) {
  auto symbol = Encode(ZXing::BarcodeFormat::QRCode, text);
  if (!symbol) return std::unexpected(symbol.error());
  int m = symbol->width();
  if (size < m) size = m;
  Image img = WhiteCanvas(size, size);
  for (int y = 0; y < size; ++y) {
    int my = static_cast<int>(static_cast<int64_t>(y) * m / size);
    for (int x = 0; x < size; ++x) {
      int mx = static_cast<int>(static_cast<int64_t>(x) * m / size);
      if (symbol->get(mx, my)) img.SetNRGBA8(x, y, 0, 0, 0, 255);
    }
  }
  return img;
}

Result<Image> GenerateCode128Image(std::string_view data, int width, int height) {
  auto symbol = Encode(ZXing::BarcodeFormat::Code128, data);
  if (!symbol) return Wrap("failed to encode code128", symbol.error());
  auto img = LinearBarcodeImage(*symbol, width, height);
  if (!img) return Wrap("failed to scale barcode", img.error());
  return img;
}

Result<Image> GenerateEAN13Image(std::string_view data, int width, int height) {
  // Seven digits are an EAN-8 without its check digit. Other lengths are tried as EAN-13, and what
  // the encoder refuses comes back as an error.
  auto format = (data.size() == 7 || data.size() == 8) ? ZXing::BarcodeFormat::EAN8 : ZXing::BarcodeFormat::EAN13;
  auto symbol = Encode(format, data);
  if (!symbol) return Wrap("failed to encode EAN", symbol.error());
  auto img = LinearBarcodeImage(*symbol, width, height);
  if (!img) return Wrap("failed to scale EAN barcode", img.error());
  return img;
}

Result<Image> loadImage(const std::string& path) { return LoadImageFile(path); }

Image resizeImage(const Image& image, int w, int h) { return ResizeNearest(image, w, h); }

// ---- order receipt ----

namespace {

// Counted in bytes, so a letter that takes two bytes in UTF-8 uses up two of the sixteen.
constexpr size_t kCollectionLineBytes = 16;
constexpr int kQRCodeSize = 384;
constexpr int kCode128Width = 384;
constexpr int kCode128Height = 80;
constexpr int kEANWidth = 384;
constexpr int kEANHeight = 100;
constexpr int kLogoMaxWidth = 200;

// Length of the white-space character at s[i] (ASCII and the Unicode spaces in UTF-8), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reading past the end gives 0, which matches none of the byte patterns below, so a sequence cut
  // short is no space.
  auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
  if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8a) || next(2) == 0xa8 ||
                                       next(2) == 0xa9 || next(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Runs of white space, also at either end, give no empty words. Bytes of other characters are
// copied one at a time in order, which keeps multi-byte characters whole.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = SpaceAt(s, i)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      i += n;
    } else {
      word.push_back(s[i++]);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Results of the single writes are dropped; a device that keeps failing shows up in the artwork
// barcode, which follows. Normal size is set again for the sections after it.
void printCollectionMessage(ThermalPrinter& printer, const std::string& message) {
  printer.AlignCenter();
  printer.LargeText();
  for (const auto& line : collectionMessageLines(message)) printer.PrintText(line + "\n");
  printer.NormalText();
}

// Any type but "qr", an empty one included, gives a Code 128. The image is complete before the
// raster command starts, so an encoding error sends no partial bitmap.
Status printArtworkBarcode(ThermalPrinter& printer, const std::string& reference, const std::string& barcodeType) {
  printer.AlignCenter();
  printer.PrintText("Artwork Barcode:\n");
  auto image = barcodeType == "qr" ? GenerateQRCodeImage(reference, kQRCodeSize)
                                   : GenerateCode128Image(reference, kCode128Width, kCode128Height);
  if (!image) return std::unexpected(image.error());
  return printer.PrintBitmap(*image);
}

void printOrderInfo(ThermalPrinter& printer, const std::string& reference, const ProductForReceipt& product) {
  printer.AlignCenter();
  printer.LineFeed(1);
  printer.PrintText(fmt::format("Order Ref: {}\n", reference));
  if (!product.Sku.empty()) printer.PrintText(fmt::format("SKU: {}\n", product.Sku));
  printer.PrintText(product.Name + "\n");
}

Status printTillBarcodeImage(ThermalPrinter& printer, const std::string& ean) {
  auto image = GenerateEAN13Image(ean, kEANWidth, kEANHeight);
  if (!image) return std::unexpected(image.error());
  return printer.PrintBitmap(*image);
}

// A failed barcode costs only this section: it is logged and the receipt goes on, without the EAN
// line. Bold is switched off before the image, so the early return cannot leave it on.
void printTillBarcode(ThermalPrinter& printer, const std::string& ean) {
  printer.AlignCenter();
  printer.LineFeed(2);
  printer.BoldOn();
  printer.PrintText("TILL BARCODE:\n");
  printer.LineFeed(1);
  printer.PrintText("Qty: 1\n");
  printer.BoldOff();
  if (auto st = printTillBarcodeImage(printer, ean); !st) {
    Logf("Warning: Failed to print till barcode: {}", st.error().message);
    return;
  }
  printer.LineFeed(1);
  printer.PrintText(fmt::format("EAN: {}\n", ean));
}

// The manifest's logo, else the embedded one; nothing when neither decodes.
std::optional<Image> receiptLogoImage(const std::string& receiptLogo) {
  if (!receiptLogo.empty()) {
    // The manifest's path stays below "resources": one that climbs out is not loaded.
    auto path = JoinWithin(kResourcesDir, receiptLogo);
    auto logo = path ? loadImage(*path) : Result<Image>(std::unexpected(path.error()));
    if (logo) return std::move(*logo);
    Logf("Warning: Failed to load logo {}: {}", path ? *path : JoinPath(kResourcesDir, receiptLogo),
         logo.error().message);
  }
  if (auto data = EmbeddedFile(kEmbeddedReceiptLogo)) {
    if (auto logo = DecodeImage(*data)) return std::move(*logo);
  }
  return std::nullopt;
}

void printFooter(ThermalPrinter& printer, const std::string& receiptLogo) {
  printer.AlignCenter();
  printer.LineFeed(2);
  if (auto logo = receiptLogoImage(receiptLogo)) {
    // Wider logos shrink in proportion and narrower ones keep their size: 400 x 100 gives s = 0.5
    // and 200 x 50.
    if (logo->width > kLogoMaxWidth) {
      double s = static_cast<double>(kLogoMaxWidth) / logo->width;
      *logo = resizeImage(*logo, static_cast<int>(logo->width * s), static_cast<int>(logo->height * s));
    }
    if (auto st = printer.PrintBitmap(*logo); !st) Logf("Warning: Failed to print logo: {}", st.error().message);
    printer.LineFeed(1);
  }
  printer.PrintText("Powered by Loomwise\n");
  printer.LineFeed(4);
}

}  // namespace

// The widths are minimums: kiosk 7 and order 42 give "07-0042", while order 12345 keeps its five
// digits.
std::string formatOrderReference(std::int64_t kioskNumber, std::int64_t orderID) {
  return fmt::format("{:02d}-{:04d}", kioskNumber, orderID);
}

// Fills each line greedily. "Please collect at the front desk" breaks before "at", as that would
// make 17 bytes, and again before "desk", giving "Please collect", "at the front" and "desk".
std::vector<std::string> collectionMessageLines(std::string_view message) {
  std::vector<std::string> lines;
  std::string line;
  for (auto& word : Words(message)) {
    std::string candidate = line.empty() ? word : line + " " + word;
    // The test for an empty line lets a word of more than 16 bytes stand alone, uncut, with no
    // blank line before it.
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

// Builds the receipt's view of a product from the manifest. The ID is compared as text, so it must
// be written exactly as its ToString writes it; the first match wins.
Result<ProductForReceipt> GetProductDetails(const std::string& productID) {
  auto manifest = GetManifest();
  if (!manifest) return Wrap("failed to get manifest", manifest.error());
  const Product* product = nullptr;
  if (manifest->Products) {
    for (const auto& p : *manifest->Products) {
      if (p.ID.ToString() == productID) {
        product = &p;
        break;
      }
    }
  }
  if (product == nullptr) return Failf("product not found with ID: {}", productID);

  auto findCategory = [&](const Uuid& id) -> const Category* {
    if (!manifest->Categories) return nullptr;
    for (const auto& c : *manifest->Categories) {
      if (c.ID == id) return &c;
    }
    return nullptr;
  };
  std::string name;
  double price = 0;
  if (const Category* category = findCategory(product->CategoryID)) {
    name = category->Name;
    if (category->Price > 0) price = category->Price;
    // Without a price of its own the category hands over to its parent, name included. "Large" at
    // 0 under "Shirt" at 20 gives "Shirt" and 20. Only one level is climbed, so the price may stay
    // 0.
    if (price == 0 && category->ParentID) {
      if (const Category* parent = findCategory(*category->ParentID)) {
        name = parent->Name;
        if (parent->Price > 0) price = parent->Price;
      }
    }
  }
  if (name.empty()) name = "Custom Product";

  ProductForReceipt out;
  out.ID = productID;
  out.Name = name;
  out.Price = price;
  out.Sku = product->Sku;
  out.Ean = product->Ean;
  out.ProductImage = product->ProductImage;
  out.ConfigureRegion = product->ConfigureRegion;
  return out;
}

Status PrintReceipt(ThermalPrinter& printer, const Order& order, const ProductForReceipt& product,
                    std::int64_t kioskNumber, const std::string& barcodeType, const std::string& collectionMessage,
                    const std::string& receiptLogo) {
  if (auto st = printer.Initialize(); !st) return Wrap("failed to initialize printer", st.error());
  if (!collectionMessage.empty()) printCollectionMessage(printer, collectionMessage);
  std::string reference = formatOrderReference(kioskNumber, order.ID);
  if (auto st = printArtworkBarcode(printer, reference, barcodeType); !st) {
    return Wrap("failed to print artwork barcode", st.error());
  }
  printOrderInfo(printer, reference, product);
  if (!product.Ean.empty()) printTillBarcode(printer, product.Ean);
  printFooter(printer, receiptLogo);
  if (auto st = printer.Cut(); !st) {
    Logf("Warning: Cut command failed (printer may not support cutting): {}", st.error().message);
  }
  return Ok();
}

// The product is looked up before the device is opened, so an unknown ID leaves the device or file
// untouched. Without a config the kiosk number stays 0 and order 42 prints as "00-0042"; empty
// manifest texts mean no message, a Code 128 and the embedded logo.
Status PrintOrderReceiptToPrinter(const Order& order, const std::string& productID, const std::string& devicePath) {
  auto product = GetProductDetails(productID);
  if (!product) return Wrap("failed to get product details", product.error());
  std::int64_t kioskNumber = 0;
  if (auto config = LoadConfig()) kioskNumber = config->KioskNumber;
  std::string barcodeType, collectionMessage, receiptLogo;
  if (auto manifest = GetManifest()) {
    barcodeType = manifest->BarcodeType;
    collectionMessage = manifest->CollectionMessage;
    receiptLogo = manifest->ReceiptLogo;
  }
  auto printer = NewThermalPrinter(devicePath);
  if (!printer) return Wrap(fmt::format("failed to open printer {}", devicePath), printer.error());
  auto result = PrintReceipt(*printer, order, *product, kioskNumber, barcodeType, collectionMessage, receiptLogo);
  (void)printer->Close();
  return result;
}

// The printer's Name serves as the path of the device to open.
Status PrintOrderReceipt(const Order& order, const std::string& productID) {
  auto printer = GetThermalPrinter(DeviceRoot());
  if (!printer) return Wrap("failed to get default printer", printer.error());
  return PrintOrderReceiptToPrinter(order, productID, printer->Name);
}

}  // namespace pexa
