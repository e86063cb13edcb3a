/*
 * Encodes 8-bit RGB or RGBA images as PNG through libspng, pulling the pixels from a row callback.
 * Both entry points check the image, create an encoder context and choose its output, a stdio file
 * or a buffer in memory, then hand it to one shared encoding routine. The output has to be chosen
 * before that routine runs, because encoding starts there.
 */
#include "platform/png_writer.h"

#include <cstdlib>
#include <memory>

#include <spng.h>

namespace pexa {

namespace {

using SpngPtr = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Encodes the rows through a context whose output (file or buffer) is already set.
Status EncodeRows(spng_ctx* ctx, const PngRows& rows, int level) {
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(rows.width);
  ihdr.height = static_cast<uint32_t>(rows.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = rows.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  int err = spng_set_ihdr(ctx, &ihdr);
  if (!err) err = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  // At low levels the filter search costs more time than it saves bytes; "up" alone suits photos.
  if (!err && level <= 3) err = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  // With no image passed, the progressive flag makes this call only prepare the encoder; the rows
  // follow one by one, and the finalize flag has the end of the PNG written after the last.
  if (!err) err = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const size_t row_len = static_cast<size_t>(rows.width) * rows.channels;
  for (int y = 0; !err && y < rows.height; ++y) {
    err = spng_encode_row(ctx, rows.row(y), row_len);
    // libspng answers the last row with SPNG_EOI, which is success there; on an earlier row it
    // stays an error.
    if (err == SPNG_EOI && y == rows.height - 1) err = 0;
  }
  if (err) return Failf("png: {}", spng_strerror(err));
  return Ok();
}

Status CheckRows(const PngRows& rows) {
  if (rows.width <= 0 || rows.height <= 0 || (rows.channels != 3 && rows.channels != 4) || !rows.row) {
    return Fail("png: invalid image");
  }
  return Ok();
}

}  // namespace

Status WritePNGFile(std::FILE* file, const PngRows& rows, int level) {
  if (auto st = CheckRows(rows); !st) return st;
  SpngPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return Fail("png: out of memory");
  if (int err = spng_set_png_file(ctx.get(), file)) return Failf("png: {}", spng_strerror(err));
  if (auto st = EncodeRows(ctx.get(), rows, level); !st) return st;
  // stdio may still hold bytes, so a full disk can first show up at this flush.
  if (std::fflush(file) != 0 || std::ferror(file)) return Fail("png: write failed");
  return Ok();
}

Result<std::string> EncodePNGRows(const PngRows& rows, int level) {
  PEXA_TRY(CheckRows(rows));
  SpngPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return Fail("png: out of memory");
  if (int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return Failf("png: {}", spng_strerror(err));
  PEXA_TRY(EncodeRows(ctx.get(), rows, level));
  size_t len = 0;
  int err = 0;
  void* out = spng_get_png_buffer(ctx.get(), &len, &err);
  if (out == nullptr) return Failf("png: {}", spng_strerror(err));
  std::string png(static_cast<const char*>(out), len);
  // The caller owns the encoder's buffer, which comes from malloc.
  std::free(out);
  return png;
}

}  // namespace pexa
