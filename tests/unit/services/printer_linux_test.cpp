/*
 * Runs printer discovery against a fake device tree in a temporary directory, so each result
 * depends only on the file modes, symlinks and USB ids that a test lays down. The fixture creates
 * the root, its helpers add device files and sysfs entries, and calls whose outcome depends on
 * write access run with root's rights dropped. The tests then check the printer list, the choice
 * of the default thermal printer, the classification by USB id and path, and the root taken from
 * the environment.
 */
#include "services/printer_linux.h"

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkDir;
using testing::WriteTextFile;

// The tests run as root, for whom every file is writable; the access check is only meaningful
// for an ordinary user, so discovery runs as "nobody" (real and effective user; the saved user
// stays root, which lets the test switch back).
template <typename Fn>
auto AsNobody(Fn fn) {
  bool root = ::geteuid() == 0;
  // EXPECT rather than ASSERT, because a fatal gtest assertion only compiles in a function
  // returning void and this one returns fn's result.
  if (root) EXPECT_EQ(::setresuid(65534, 65534, 0), 0);
  auto result = fn();
  // Has to follow fn: the tests go on creating files afterwards and need root's rights for that
  // again.
  if (root) EXPECT_EQ(::setresuid(0, 0, 0), 0);
  return result;
}

// A fake device tree under the test's directory, traversable by "nobody".
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path() + "/root";
    fs::create_directories(root_ + "/dev/usb");
    ::chmod(dir_.Path().c_str(), 0755);
  }
  void Device(const std::string& path, mode_t mode) { WriteTextFile(root_ + path, "", mode); }
  // The sysfs entry of a USB printer-class device, its "device" link pointing at the interface.
  void USBIdentity(const std::string& name, const std::string& vendor, const std::string& product) {
    std::string usb_device = root_ + "/sys/devices/pci0000:00/usb1/1-" + name;
    fs::create_directories(usb_device + "/1-1:1.0");
    // The ids lie one level above the interface directory, so a reader must go up from the link's
    // target. They end in a newline, which the expected "0416" lacks, so trimming is covered too.
    WriteTextFile(usb_device + "/idVendor", vendor + "\n");
    WriteTextFile(usb_device + "/idProduct", product + "\n");
    fs::create_directories(root_ + "/sys/class/usbmisc/" + name);
    // The target is relative to sys/class/usbmisc/<name>, from where three steps up reach sys. An
    // absolute target would lead out of the fake root.
    fs::create_symlink("../../../devices/pci0000:00/usb1/1-" + name + "/1-1:1.0",
                       root_ + "/sys/class/usbmisc/" + name + "/device");
  }
  std::vector<Printer> Detect() {
    return AsNobody([&] { return DetectPrinters(root_); });
  }

  TempWorkDir dir_;
  std::string root_;
};

TEST_F(DiscoveryTest, ListsPatternsInOrderWithStatusAndClass) {
  Device("/dev/usb/lp0", 0666);
  Device("/dev/usb/lp10", 0666);
  Device("/dev/usb/lp2", 0666);
  fs::create_directories(root_ + "/dev/usb/lp3");  // a directory is no printer
  Device("/dev/ttyUSB0", 0644);                    // not writable for us
  Device("/dev/ttyS0", 0666);                      // matches no pattern
  Device("/devices/acm-printer", 0666);
  // The link is followed for the access check, but the printer is listed under the link's own
  // path.
  fs::create_symlink(root_ + "/devices/acm-printer", root_ + "/dev/ttyACM0");
  fs::create_symlink(root_ + "/devices/gone", root_ + "/dev/ttyACM1");  // dangling
  USBIdentity("lp2", "1343", "000a");

  auto printers = Detect();
  // Of eight entries under dev, the directory, ttyS0 and the dangling link drop out. The check is
  // fatal because the code below indexes up to printers[4].
  ASSERT_EQ(printers.size(), 5u);
  struct Want {
    std::string path, type, status, description;
  };
  // Groups come in pattern order, ttyUSB before ttyACM; inside a group names sort as strings, so
  // lp10 precedes lp2.
  std::vector<Want> want = {
      {"/dev/usb/lp0", "thermal", "ready", "USB Thermal Printer"},
      {"/dev/usb/lp10", "thermal", "ready", "USB Thermal Printer"},
      {"/dev/usb/lp2", "photo", "ready", "Citizen CX-02 Photo Printer"},
      {"/dev/ttyUSB0", "thermal", "offline", "Serial Thermal Printer (inaccessible)"},
      {"/dev/ttyACM0", "thermal", "ready", "Serial Thermal Printer"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(printers[i].Name, root_ + want[i].path) << i;
    EXPECT_EQ(printers[i].URI, root_ + want[i].path) << i;
    EXPECT_EQ(printers[i].Type, want[i].type) << i;
    EXPECT_EQ(printers[i].Status, want[i].status) << i;
    EXPECT_EQ(printers[i].Description, want[i].description) << i;
    EXPECT_EQ(printers[i].Location, "") << i;
  }
  std::string offline = root_ + "/dev/ttyUSB0";
  std::string want_json = "{\"name\":\"" + offline +
                          "\",\"type\":\"thermal\",\"status\":\"offline\","
                          "\"description\":\"Serial Thermal Printer (inaccessible)\",\"uri\":\"" +
                          offline + "\"}";
  // The empty Location has no key in the JSON.
  EXPECT_EQ(DumpCompact(ToJson(printers[3])), want_json);
}

TEST_F(DiscoveryTest, DefaultPrinterIsTheFirstReadyThermal) {
  Device("/dev/usb/lp0", 0666);
  Device("/dev/ttyUSB0", 0644);
  auto first = AsNobody([&] { return GetThermalPrinter(root_); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, root_ + "/dev/usb/lp0");

  // A photo printer on lp0 is never the receipt printer; the next thermal one is.
  USBIdentity("lp0", "1343", "000a");
  // Without lp1 no candidate would be left, since ttyUSB0 is not writable for "nobody".
  Device("/dev/usb/lp1", 0666);
  auto second = AsNobody([&] { return GetThermalPrinter(root_); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Name, root_ + "/dev/usb/lp1");
}

TEST_F(DiscoveryTest, NoReadyThermalPrinter) {
  auto none = AsNobody([&] { return GetThermalPrinter(root_); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no thermal printer available");
  EXPECT_TRUE(Detect().empty());

  // A thermal printer that is present but offline gives the same error as an empty tree.
  Device("/dev/usb/lp0", 0644);
  auto printers = Detect();
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].Status, "offline");
  auto offline = AsNobody([&] { return GetThermalPrinter(root_); });
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().message, "no thermal printer available");
}

TEST_F(DiscoveryTest, USBIdentityFollowsTheDeviceLink) {
  USBIdentity("lp0", "0416", "5011");
  // The path is given without the root, and no device file exists here: the sysfs entry alone is
  // enough.
  auto id = getUSBVendorProduct("/dev/usb/lp0", root_);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->first, "0416");
  EXPECT_EQ(id->second, "5011");
  EXPECT_EQ(classifyPrinter("/dev/usb/lp0", root_).second, "USB Thermal Printer");

  auto serial = getUSBVendorProduct("/dev/ttyUSB0", root_);
  ASSERT_FALSE(serial.has_value());
  EXPECT_NE(serial.error().message.find("no such file or directory"), std::string::npos);

  struct Case {
    std::string path, type, description;
  };
  // None of these has a sysfs entry, so the path alone decides; lp7 falls back to thermal instead
  // of failing.
  for (const auto& c : std::vector<Case>{{"/dev/usb/lp7", "thermal", "USB Thermal Printer"},
                                         {"/dev/ttyACM3", "thermal", "Serial Thermal Printer"},
                                         {"/dev/printer0", "thermal", "Thermal Printer"}}) {
    auto [type, description] = classifyPrinter(c.path, root_);
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(description, c.description) << c.path;
  }
}

TEST(DeviceRootTest, TheEnvironmentSetsItElseItIsTheMachinesRoot) {
  {
    // The inner block ends this guard before the next one is made, so the two never overlap.
    testing::ScopedEnv env("PEXA_DEVICE_ROOT", nullptr);
    EXPECT_EQ(DeviceRoot(), "/");
  }
  testing::ScopedEnv env("PEXA_DEVICE_ROOT", "/tmp/fake-root");
  EXPECT_EQ(DeviceRoot(), "/tmp/fake-root");
}

}  // namespace
}  // namespace pexa
