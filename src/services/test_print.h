#pragma once

#include <cstdint>
#include <string>

#include "services/orders.h"

namespace pexa {

// The order ID of the setup screen's test prints.
inline constexpr std::int64_t kTestOrderID = 12345;

// A test print from the setup screen and how it went.
struct TestPrint {
  enum Outcome {
    kPrinted,
    kNoManifest,  // the catalogue cannot be read
    kNoProduct,   // no product the print could show
    kFailed,      // the printer or the spooler failed
  } outcome = kFailed;
  std::string details;  // the cause, when not printed
  Order order;          // the test order that was printed
};

// A test receipt on a named device: order 12345 of the catalogue's first product (product "1"
// in an empty catalogue), with two lines of test text.
TestPrint PrintTestReceipt(const std::string& device_path);

// A test photo of the first product that has a picture and a text region, named "Test Photo".
TestPrint PrintTestPhoto();

}  // namespace pexa
