/*
 * Finds printers by scanning for device files under a root directory and tells thermal printers
 * from photo printers. DetectPrinters takes the paths Matches finds for each pattern, has
 * classifyPrinter pick the type, and tests write access to tell ready from offline.
 * GetThermalPrinter and IsDetectedPrinter repeat that scan on each call and keep no result, so a
 * device plugged in or removed counts from the next call on.
 */
#include "services/printer_linux.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "services/config.h"

namespace pexa {

namespace {

// Compared as text with what sysfs holds, so both IDs stay four digits wide and in lower case.
constexpr const char* kPhotoVendor = "1343";
constexpr const char* kPhotoProduct = "000a";

struct Pattern {
  const char* dir;   // under the root
  const char* name;  // shell pattern of the file name
};
// The order decides who gets receipts: GetThermalPrinter takes the first ready thermal printer, so
// an lp device wins over a serial one.
constexpr Pattern kPatterns[] = {
    {"/dev/usb", "lp*"},
    {"/dev", "ttyUSB*"},
    {"/dev", "ttyACM*"},
};

// The root without its trailing slashes ("" for "/"), ready to have an absolute path appended.
std::string RootPrefix(const std::string& root) {
  std::string prefix = root.empty() ? "/" : root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

// Returns paths without the prefix. A directory that cannot be opened gives an empty list, so a
// machine without /dev/usb still has its serial ports searched.
std::vector<std::string> Matches(const std::string& prefix, const Pattern& pattern) {
  std::vector<std::string> names;
  DIR* dir = ::opendir((prefix + pattern.dir).c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (::fnmatch(pattern.name, entry->d_name, FNM_PERIOD) == 0) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir promises no order. The sort goes by bytes, so lp10 comes before lp2.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(std::string(pattern.dir) + "/" + name);
  return paths;
}

Result<std::string> ReadTrimmed(const std::string& path) {
  auto data = PEXA_TRY(ReadFile(path));
  return std::string(Trim(data));
}

}  // namespace

OrderedJson ToJson(const Printer& printer) {
  OrderedJson j = OrderedJson::object();
  j["name"] = printer.Name;
  j["type"] = printer.Type;
  j["status"] = printer.Status;
  if (!printer.Description.empty()) j["description"] = printer.Description;
  if (!printer.Location.empty()) j["location"] = printer.Location;
  if (!printer.URI.empty()) j["uri"] = printer.URI;
  return j;
}

std::string DeviceRoot() {
  std::string root = EnvOrEmpty("PEXA_DEVICE_ROOT");
  return root.empty() ? "/" : root;
}

Result<std::pair<std::string, std::string>> getUSBVendorProduct(const std::string& device_path,
                                                                const std::string& root) {
  std::string name = device_path.substr(device_path.find_last_of('/') + 1);
  // The "device" link leads to the USB interface; its parent, reached through the file system
  // after following the link (never by trimming the text), is the USB device.
  std::string device_dir = RootPrefix(root) + "/sys/class/usbmisc/" + name + "/device/../";
  auto vendor = PEXA_TRY(ReadTrimmed(device_dir + "idVendor"));
  auto product = PEXA_TRY(ReadTrimmed(device_dir + "idProduct"));
  return std::pair{vendor, product};
}

std::pair<std::string, std::string> classifyPrinter(const std::string& device_path, const std::string& root) {
  if (auto id = getUSBVendorProduct(device_path, root);
      id && id->first == kPhotoVendor && id->second == kPhotoProduct) {
    return {"photo", "Citizen CX-02 Photo Printer"};
  }
  // Reached also when the IDs cannot be read. Case counts here: "/dev/usb/lp0" is a USB printer,
  // but "/dev/ttyUSB0" has no lower-case "usb" and falls through to the serial case.
  if (device_path.find("usb") != std::string::npos) return {"thermal", "USB Thermal Printer"};
  if (device_path.find("tty") != std::string::npos) return {"thermal", "Serial Thermal Printer"};
  return {"thermal", "Thermal Printer"};
}

std::vector<Printer> DetectPrinters(const std::string& root) {
  std::string prefix = RootPrefix(root);
  std::vector<Printer> printers;
  for (const auto& pattern : kPatterns) {
    for (const auto& path : Matches(prefix, pattern)) {
      std::string full = prefix + path;
      struct stat st{};
      if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // Gets the path without the root, so a root such as /tmp/usb cannot sway the search for
      // "usb".
      auto [type, description] = classifyPrinter(path, root);
      Printer p;
      p.Name = full;
      p.URI = full;
      p.Type = type;
      // Tests permission only and sends nothing, so "ready" does not mean the printer is switched
      // on or has paper.
      if (::access(full.c_str(), W_OK) == 0) {
        p.Status = "ready";
        p.Description = description;
      } else {
        p.Status = "offline";
        p.Description = description + " (inaccessible)";
      }
      printers.push_back(std::move(p));
    }
  }
  return printers;
}

Result<Printer> GetThermalPrinter(const std::string& root) {
  for (auto& p : DetectPrinters(root)) {
    if (p.Type == "thermal" && p.Status == "ready") return p;
  }
  return Fail("no thermal printer available");
}

// Names include the root and must match as exact text: "/dev//usb/lp0" is not found when discovery
// lists "/dev/usb/lp0".
bool IsDetectedPrinter(const std::string& name) {
  for (const auto& printer : DetectPrinters(DeviceRoot())) {
    if (printer.Name == name) return true;
  }
  return false;
}

}  // namespace pexa
