#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

// One detected printer device.
struct Printer {
  std::string Name;         // the device path
  std::string Type;         // "thermal" or "photo"
  std::string Status;       // "ready" or "offline"
  std::string Description;  // omitted when empty
  std::string Location;     // omitted when empty; discovery never sets it
  std::string URI;          // omitted when empty
};

OrderedJson ToJson(const Printer& printer);

// The file-system root discovery looks under: PEXA_DEVICE_ROOT, a development aid that lets a
// regular file such as <root>/dev/usb/lp0 stand in for a printer; "/" when unset or empty.
std::string DeviceRoot();

// Printer device files under root, in the order "/dev/usb/lp*", "/dev/ttyUSB*", "/dev/ttyACM*",
// sorted by name within each. Never fails; problems just drop or downgrade a device.
std::vector<Printer> DetectPrinters(const std::string& root = "/");

// USB vendor and product ID of a printer-class device ("/dev/usb/lp0"), read through
// <root>/sys/class/usbmisc/<name>/device/../idVendor and idProduct.
Result<std::pair<std::string, std::string>> getUSBVendorProduct(const std::string& device_path,
                                                                const std::string& root = "/");

// Type and description of a device path (as seen under root).
std::pair<std::string, std::string> classifyPrinter(const std::string& device_path, const std::string& root = "/");

// The default receipt printer: the first ready thermal printer.
Result<Printer> GetThermalPrinter(const std::string& root = "/");

// Whether discovery under DeviceRoot() lists a printer of this name right now: a device path from a
// request is opened only then, since opening any other path would write to (or create) any file.
bool IsDetectedPrinter(const std::string& name);

}  // namespace pexa
