/*
 * Starts the real program with scripted command-line tools and an empty device root, then drives
 * its network, display and printer routes over HTTP. The replies are compared with what the
 * scripted tools printed, and side effects are checked in the recorded tool calls, the working
 * directory and the program's output. The steps share one process and one call record, so their
 * order matters.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "kiosk_process.h"
#include "platform/json.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The device-settings routes of the real program: a fake nmcli, no X display and no printer.
TEST(DeviceSettingsE2E, NetworkDisplayAndPrinterRoutesOfTheProgram) {
  FakeTools tools;
  // The four colon-separated fields come back as ssid, signal, security and in_use; the "*"
  // becomes true.
  tools.AddOutput("nmcli", "Cafe:72:WPA2:*\n");
  tools.AddOutput("xrandr", "Can't open display :0\n", 1);
  TempDir temp("pexa-device-settings");
  const std::string& dir = temp.Path();
  fs::create_directories(dir + "/devroot");
  fs::create_directories(dir + "/work");
  auto env = tools.Env();
  env["PEXA_DEVICE_ROOT"] = dir + "/devroot";
  KioskProcess kiosk(KioskProcess::Options{.env = env, .workdir = dir + "/work"});
  ASSERT_TRUE(kiosk.WaitHealthy(60s)) << kiosk.Process().Stdout();
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};

  auto wifi = kiosk.Call("GET", "/api/network/wifi");
  EXPECT_EQ(wifi.status, 200);
  EXPECT_EQ(wifi.body, R"([{"ssid":"Cafe","signal":72,"security":"WPA2","in_use":true}])");
  auto status = kiosk.Call("GET", "/api/network/status");
  EXPECT_EQ(status.status, 200);
  auto parsed = ParseJson(status.body);
  ASSERT_TRUE(parsed) << status.body;
  EXPECT_EQ((*parsed)["internet_connected"], false);

  // The password reaches nmcli and nothing else: not the reply, not the program's output.
  auto joined = kiosk.Call("POST", "/api/network/wifi/connect", R"({"ssid":"Cafe","password":"pa55-w0rd-x"})", json);
  EXPECT_EQ(joined.status, 200) << joined.body;
  // The listing above made the first call and this join the second, so the join is at index 1. The
  // status route in between ran no nmcli.
  ASSERT_EQ(tools.Calls("nmcli").size(), 2u);
  EXPECT_EQ(tools.Calls("nmcli")[1].args.back(), "pa55-w0rd-x");
  tools.AddOutput("nmcli", "Error: Connection activation failed.\n", 4);
  auto refused = kiosk.Call("POST", "/api/network/wifi/connect", R"({"ssid":"Cafe","password":"pa55-w0rd-x"})", json);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.find("pa55-w0rd-x"), std::string::npos);
  // Waits until the route shows up in the output, so that the password's absence is not judged on
  // output that is still empty.
  EXPECT_TRUE(kiosk.Process().WaitForOutput("/api/network/wifi/connect", 5s));
  EXPECT_EQ(kiosk.Process().Stdout().find("pa55-w0rd-x"), std::string::npos);
  EXPECT_EQ(kiosk.Process().Stderr().find("pa55-w0rd-x"), std::string::npos);

  // Rotation without a display: the choice is kept beside "resources" and read back.
  auto rotated = kiosk.Call("POST", "/api/display/rotate", R"({"rotation":"left"})", json);
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(ReadTextFile(dir + "/work/screen-rotation"), "left\n");
  EXPECT_EQ(kiosk.Call("GET", "/api/display/rotation").body, R"({"name":"unknown","currentRotation":"left"})");

  auto printers = kiosk.Call("GET", "/api/printers");
  EXPECT_EQ(printers.status, 200);
  // With no devices under the root the list is null, not an empty array.
  EXPECT_EQ(printers.body, R"({"count":0,"printers":null})");
  auto chosen = kiosk.Call("POST", "/api/printers/network-info-specific?printer=" + dir + "/stray.bin");
  EXPECT_EQ(chosen.status, 400);
  // The named path is no listed printer; the missing file shows that the refusal came before
  // anything was created there.
  EXPECT_FALSE(fs::exists(dir + "/stray.bin"));
}

}  // namespace
}  // namespace pexa::testing
