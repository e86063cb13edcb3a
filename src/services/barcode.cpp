/*
 * Turns text into black-on-white barcode images: ZXing works out the pattern of modules and the
 * code here paints the pixels. The public functions run Encode first and then scale its matrix. A
 * QR code is stretched to the requested square, while the linear codes share LinearBarcodeImage,
 * which keeps bars a whole number of pixels wide. Nothing is kept between calls, and encoder or
 * scaling failures come back as errors in the Result.
 */
#include "services/barcode.h"

#include <cstdint>
#include <exception>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace pexa {

namespace {

constexpr int kBarcodeFrame = 10;

// The bytes are read as unsigned char because a signed char would make those from 0x80 up
// negative, and the test would miss them.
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
    // A requested size of 0 x 0 yields one matrix cell per module, so the callers do all the
    // scaling.
    return writer.encode(std::string(data), 0, 0);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Image WhiteCanvas(int w, int h) { return Image::Filled(w, h, 255, 255, 255); }

// Bars of whole-pixel modules, centred in width, full height, inside a white frame.
Result<Image> LinearBarcodeImage(const ZXing::BitMatrix& symbol, int width, int height) {
  int n = symbol.width();
  // Rounding down leaves spare pixels at the sides: 101 modules in 300 pixels give f = 2 and left
  // = (300 - 202) / 2 = 49. A width below n gives 0 and is refused.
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

Result<Image> GenerateQRCodeImage(std::string_view text, int size) {
  auto symbol = Encode(ZXing::BarcodeFormat::QRCode, text);
  if (!symbol) return std::unexpected(symbol.error());
  int m = symbol->width();
  // With fewer pixels than modules, the sampling below would skip some modules.
  if (size < m) size = m;
  Image img = WhiteCanvas(size, size);
  for (int y = 0; y < size; ++y) {
    // Nearest-module sampling: with m = 21 and size = 50, rows 0 to 2 map to module 0 and row 3 to
    // module 1, so modules are 2 or 3 pixels wide. The product is 64-bit so that it cannot
    // overflow.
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
  // Only the length picks the format; anything but 7 or 8 characters goes to the EAN-13 encoder,
  // which judges it.
  auto format = (data.size() == 7 || data.size() == 8) ? ZXing::BarcodeFormat::EAN8 : ZXing::BarcodeFormat::EAN13;
  auto symbol = Encode(format, data);
  if (!symbol) return Wrap("failed to encode EAN", symbol.error());
  auto img = LinearBarcodeImage(*symbol, width, height);
  if (!img) return Wrap("failed to scale EAN barcode", img.error());
  return img;
}

}  // namespace pexa
