// Compositing a name into a 1200 x 1800 product photo and writing the PNG.
//
//   photo_bench                      Google Benchmark, in process
//   photo_bench --place DIR TEXT     prints "size x y" of TEXT in the benchmark region
//   photo_bench --once DIR TEXT      one composite of DIR/resources/images/product.png as a whole
//                                    process, kept as DIR/out-ours.png (bench/photo_vs_imagemagick.sh)
//   photo_bench --write-product      the benchmark's product picture as PNG on standard output
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/image.h"
#include "services/photo_compositor.h"

namespace pexa {
namespace {

const Region kRegion{100, 1300, 1000, 200, "#C01020"};

// A photo-like picture: smooth gradients with some grain, so the PNG is not trivially small.
Image ProductPicture() {
  Image image = Image::New(1200, 1800, PixelLayout::kNRGBA8);
  uint32_t seed = 12345;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      seed = seed * 1103515245 + 12345;
      int grain = static_cast<int>((seed >> 16) & 15) - 8;
      uint8_t* p = image.pix.data() + (static_cast<size_t>(y) * image.width + x) * 4;
      p[0] = static_cast<uint8_t>(std::clamp(x * 200 / 1200 + 30 + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 180 / 1800 + 40 + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp((x + y) * 120 / 3000 + 90 + grain, 0, 255));
      p[3] = 255;
    }
  }
  return image;
}

void BM_CompositeProductImage(benchmark::State& state) {
  std::string dir = "/tmp/photo_bench.XXXXXX";
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string previous = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  (void)MakeDirs("resources/images");
  (void)WriteFileAtomic("resources/images/product.png", *EncodePNG(ProductPicture()), 0644);
  (void)LoadPhotoFont();
  for (auto _ : state) {
    auto path = CompositeProductImage("images/product.png", kRegion, "Alexandra", kRegion.Color);
    if (!path) {
      state.SkipWithError(path.error().message.c_str());
      break;
    }
    ::unlink(path->c_str());
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CompositeProductImage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pexa

int main(int argc, char** argv) {
  using namespace pexa;
  if (argc == 4 && (std::strcmp(argv[1], "--once") == 0 || std::strcmp(argv[1], "--place") == 0)) {
    if (::chdir(argv[2]) != 0) return 2;
    if (auto st = LoadPhotoFont(); !st) return 2;
    if (std::strcmp(argv[1], "--place") == 0) {
      // The placement CompositeProductImage uses, for the reference tool to draw at.
      Image blank = Image::New(1200, 1800);
      auto placed = DrawRegionText(RgbaPixels{blank.pix.data(), 1200, 1800, 1200 * 4}, kRegion.X, kRegion.Y,
                                   kRegion.Width, kRegion.Height, argv[3], parseHexColor(kRegion.Color));
      if (!placed) return 1;
      std::printf("%d %d %d\n", placed->size, placed->origin.x, placed->origin.y);
      return 0;
    }
    auto path = CompositeProductImage("images/product.png", kRegion, argv[3], kRegion.Color);
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().message.c_str());
      return 1;
    }
    return std::rename(path->c_str(), "out-ours.png") == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--write-product") == 0) {
    auto png = EncodePNG(ProductPicture());
    return png && std::fwrite(png->data(), 1, png->size(), stdout) == png->size() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
