#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace adminsim {

struct DemoOptions {
  std::string site;
  int product_width = 600;
  int product_height = 900;
  std::string video_file;  // copied in as videos/welcome.mp4 when set
};

struct DemoFile {
  std::string path;  // relative to the files directory
  std::string data;
};

struct DemoCatalogue {
  // The manifest without "assets" (the caller states them from the files) and without
  // "orderKiosks".
  pexa::OrderedJson manifest;
  std::vector<DemoFile> files;  // in manifest order
};

// Draws the demo site's pictures and describes them. The output is the same at every start, so
// hashes stay stable across restarts.
pexa::Result<DemoCatalogue> GenerateDemoCatalogue(const DemoOptions& options);

// A stable UUID (version 4 form) derived from a name.
std::string NameUuid(const std::string& name);
// Appends the EAN-13 check digit to twelve digits.
std::string WithEanCheckDigit(const std::string& twelve_digits);

}  // namespace adminsim
