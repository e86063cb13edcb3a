#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/font.h"
#include "services/manifest.h"

namespace pexa {

// The directory, relative to the working directory, that holds photos waiting for the spooler.
inline constexpr std::string_view kPrintJobsDir = "print-jobs";

// Characters the embedded font lacks (Armenian, Georgian, many symbols) come from this one, which
// the package installs (Debian's fonts-dejavu-core); without it they are left out.
inline constexpr std::string_view kFallbackFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Parses the embedded font once; called before anything else at start. Its failures are the
// program's fatal messages.
Status LoadPhotoFont();
// The font that LoadPhotoFont parsed (parsing it now if nobody did), with the fallback font.
Result<std::shared_ptr<const Font>> PhotoFont();
// Parses font data with the start-up messages; nullopt stands for an unreadable embedded file.
Result<std::shared_ptr<const Font>> ParsePhotoFont(std::optional<std::string_view> data,
                                                   std::shared_ptr<const Font> fallback = nullptr);
// The font file at path, or null when it cannot be read or parsed.
std::shared_ptr<const Font> LoadFallbackFont(const std::string& path);

// "#RRGGBB" or "RRGGBB" (either case) as an opaque colour; any other length is opaque black and a
// pair that is not hexadecimal reads as 0.
Rgba8 parseHexColor(std::string_view colour);

// The largest size from min to max whose text width (rounded up) fits max_width and which is
// itself at most max_height; min when none does.
int findOptimalFontSize(const Font& font, std::string_view text, int max_width, int max_height, int min_size,
                        int max_size);
int findOptimalFontSize(std::string_view text, int max_width, int max_height, int min_size, int max_size);

struct TextOrigin {
  int x = 0;
  int y = 0;
  friend bool operator==(const TextOrigin&, const TextOrigin&) = default;
};
// The left end of the baseline: centred horizontally, baseline half the size below the region's
// vertical centre.
TextOrigin BaselineOrigin(int region_x, int region_y, int region_width, int region_height, int text_width, int size);

struct PlacedText {
  int size = 0;
  int width = 0;
  TextOrigin origin;
};
// At most this many characters of a name are drawn: a name is a few words, and measuring and
// drawing cost grows with its length, which a request alone would otherwise decide.
inline constexpr size_t kMaxCompositedChars = 100;
// The text up to its kMaxCompositedChars-th character (a byte that is no UTF-8 continuation
// starts one).
std::string_view CompositedText(std::string_view text);

// Sizes and places a text in a region and draws it over the canvas (unclipped by the region);
// only CompositedText of it counts.
Result<PlacedText> DrawRegionText(RgbaPixels canvas, int region_x, int region_y, int region_width, int region_height,
                                  std::string_view text, Rgba8 colour);

// Writes the text into the product image's region in the largest size that fits, in the colour,
// and saves the picture as a new "print-jobs/photo-*.png"; gives that file's path. The image path
// is taken under "resources" and refused when it would leave it (it can come from a request).
Result<std::string> CompositeProductImage(const std::string& image_path, const Region& region, std::string_view text,
                                          std::string_view colour);

// Removes the "print-jobs/photo-*.png" files a crash left behind: a photo is removed as soon as
// lp returns (the spooler keeps its own copy), so at the start of the program no spooler job
// holds any of them. Gives how many went.
int RemovePrintJobLeftovers();

// Writes the canvas as a new "print-jobs/photo-*.png" file with mode 0644 and gives its path.
Result<std::string> WritePhotoFile(RgbaPixels canvas);

}  // namespace pexa
