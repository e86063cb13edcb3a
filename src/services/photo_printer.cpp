#include "services/photo_printer.h"

#include <vector>

#include "platform/log.h"
#include "platform/process.h"

namespace pexa {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool isPhotoPrinterAvailable() {
  ProcessOptions options;
  options.combine_output = true;
  auto result = RunProcess({"lpstat", "-p", std::string(kPhotoQueue)}, options);
  return result && result->output.find(kPhotoQueue) != std::string::npos;
}

Status printPhoto(const std::string& path) {
  ProcessOptions options;
  options.combine_output = true;
  std::string output;
  auto result = RunProcess({"lp", "-d", std::string(kPhotoQueue), "-o", "PageSize=w288h432", "-o",
                            "StpImageType=Photo", path},
                           options, &output);
  if (!result) return Failf("lp command failed: {}, output: {}", result.error().message, output);
  Logf("Photo print job submitted: {}", TrimSpace(result->output));
  return Ok();
}

}  // namespace pexa
