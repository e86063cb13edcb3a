/*
 * Runs the network printout into an ordinary file, turns the written ESC/POS bytes back into text
 * and compares the whole receipt with one expected string. The two full-receipt tests prepare host
 * name, interfaces and fake command-line tools inside a private network first, then print, then
 * read the file through Transcript. Transcript masks the time stamps in both the receipt and the
 * decoded QR text, since otherwise no exact comparison could hold. The remaining tests need no
 * private network: they cover a printer that cannot be opened or written, and the summary lines
 * built from hand-made values.
 */
#include "services/network_printout.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "barcode_reader.h"
#include "escpos_parser.h"
#include "fake_tools.h"
#include "netns.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace er = escpos_reader;
using testing::FakeTools;
using testing::RunIp;

// The newline is part of both rules, so expected text is joined to them without adding one.
const std::string kEq = std::string(32, '=') + "\n";
const std::string kDash = std::string(32, '-') + "\n";

// The printout as readable text: printed text and line feeds as they stand, commands as tags, the
// QR code decoded, every time stamp as <T>.
std::string Transcript(const std::string& stream, std::string* qr_text = nullptr) {
  std::string out;
  for (const auto& item : er::Parse(stream)) {
    switch (item.kind) {
      case er::Kind::kText:
        out += item.bytes;
        break;
      case er::Kind::kLineFeed:
        out += "\n";
        break;
      case er::Kind::kReset:
        out += "<reset>";
        break;
      case er::Kind::kHeatControl:
        out += "<heat>";
        break;
      case er::Kind::kAlign:
        // Just the value 1 reads as centred; every other alignment value becomes <l>, so the
        // transcript cannot tell left from right.
        out += item.value == 1 ? "<c>" : "<l>";
        break;
      case er::Kind::kBold:
        out += item.value ? "<b>" : "</b>";
        break;
      case er::Kind::kPrintMode:
        out += item.value ? "<L>" : "<N>";
        break;
      case er::Kind::kCut:
        out += "<cut>";
        break;
      case er::Kind::kRaster: {
        auto code = testing::ReadBarcodeImage(er::RasterImage(item));
        // A raster row packs eight dots into a byte, so 24 bytes per row give a width of 192. An
        // undecodable image is tagged "unreadable" here and fails later, in the caller's
        // comparison.
        out += fmt::format("<{} {}x{}>", code.found ? code.format : "unreadable", item.bytes_per_row * 8, item.rows);
        // Each raster image overwrites the text, so with several images the last one counts.
        if (qr_text) *qr_text = code.text;
        break;
      }
      default:
        // An unexpected command leaves a mark, so it breaks the comparison instead of vanishing.
        out += "<?>";
        break;
    }
  }
  // Only digits in the shape NNNN-NN-NN NN:NN:NN are masked; a stamp in another format stays in
  // the text and fails the comparison.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  if (qr_text) *qr_text = testing::RegexReplace(*qr_text, stamp, "<T>");
  return testing::RegexReplace(out, stamp, "<T>");
}

// Builds the expected receipt block for one interface. The MAC is looked up at call time because
// the kernel picks veth addresses at random, so the interface must already exist. An empty address
// list leaves just the name and MAC lines.
std::string InterfaceBlock(const std::string& name, bool up, const std::vector<std::string>& ips) {
  std::string block = name + (up ? " (UP):\n" : " (DOWN):\n");
  for (const auto& ip : ips) block += "  IP: " + ip + "\n";
  return block + "  MAC: " + testing::LinkAddress(name) + "\n\n";
}

// The length is passed separately, so an empty name is a valid request. The call changes the host
// name of the current namespace, which is why the callers ask for their own with own_hostname.
void SetHostname(const std::string& name) {
  if (::sethostname(name.data(), name.size()) != 0) throw std::runtime_error("sethostname failed");
}

// A kiosk without internet and with an empty host name: an up interface with two addresses, a
// down one and loopback; two WiFi networks in use.
TEST(NetworkPrintout, NoInternetEmptyHostDownInterfaceTwoNetworksInUse) {
  testing::TempWorkDir dir;
  testing::RunInPrivateNetwork(
      [] {
        SetHostname("");
        RunIp({"link", "add", "pxup", "type", "veth", "peer", "name", "pxdown"});
        // Stops the kernel from adding its own link-local IPv6 address once the link is up; such
        // an extra address would appear in the receipt. It has to come before the link is set up.
        RunIp({"link", "set", "pxup", "addrgenmode", "none"});
        RunIp({"addr", "add", "192.168.1.20/24", "dev", "pxup"});
        // Without nodad the address would first be tentative while the kernel looks for
        // duplicates.
        RunIp({"addr", "add", "fe80::1/64", "dev", "pxup", "nodad"});
        RunIp({"link", "set", "pxup", "up"});
        FakeTools tools;
        tools.AddOutput("nmcli", "Cafe:72:WPA2:*\nHome:55::\nCafe 5G:60:WPA2:*\n");

        ASSERT_TRUE(PrintNetworkInfoToPrinter("receipt.bin"));
        std::string qr;
        std::string transcript = Transcript(testing::ReadTextFile("receipt.bin"), &qr);

        // The interfaces in the kernel's order; loopback is never listed.
        std::string up = InterfaceBlock("pxup", true, {"192.168.1.20/24", "fe80::1/64"});
        std::string down = InterfaceBlock("pxdown", false, {});
        // Either veth end may have the lower index, so the expected order is worked out from the
        // indexes.
        std::string interfaces = ::if_nametoindex("pxup") < ::if_nametoindex("pxdown") ? up + down : down + up;
        // The summary is narrower than the receipt: it leaves out the empty host name, the down
        // interface and the second address of pxup, and names just the first of the two networks
        // in use.
        std::string summary =
            "PexaKiosk Network\nInternet: No\nWiFi: Cafe\nInterfaces: pxup 192.168.1.20/24\nGenerated: <T>";
        EXPECT_EQ(transcript,
                  "<reset><heat>"
                  "<c><L><b>NETWORK CONFIGURATION\n<N></b>" +
                      kEq + "<l>Hostname: \nInternet: Disconnected\n" + kDash + "<c><b>NETWORK INTERFACES:\n</b>" +
                      kDash + "<l>" + interfaces + kDash + "<c><b>WIFI NETWORKS:\n</b>" + kDash +
                      "<l>"
                      "<b>[CONNECTED] </b>Cafe\n  Signal: 72 dBm\n  Security: WPA2\n\n"
                      "Home\n  Signal: 55 dBm\n  Security: \n\n"
                      "<b>[CONNECTED] </b>Cafe 5G\n  Signal: 60 dBm\n  Security: WPA2\n\n" +
                      kDash +
                      "<c>\nScan For Network Summary\n\n<QRCode 192x192>\n"
                      "<l>" +
                      summary +
                      "\n\n"
                      "<c>" +
                      kEq + "Network Configuration Summary\nGenerated at: <T>\n\n\n\n\n<cut>");
        // The transcript shows only the format and size of the code, so its content is compared
        // separately; it must equal the text printed below it.
        EXPECT_EQ(qr, summary);
      },
      /*own_hostname=*/true);
}

// Internet through 8.8.8.8 on loopback, a named host, a gateway, and no WiFi tool: the WiFi
// section is left out, heading included, and the summary lacks the WiFi line.
TEST(NetworkPrintout, ConnectedWithoutWiFiTool) {
  testing::TempWorkDir dir;
  testing::RunInPrivateNetwork(
      [] {
        SetHostname("kiosk-7");
        int listener = testing::ListenOnLoopbackAddress("8.8.8.8", 53);
        FakeTools tools(/*only_fakes=*/true);  // no nmcli
        tools.AddOutput("netstat", "0.0.0.0         10.0.0.1        0.0.0.0         UG    0 0 0 eth0\n");

        ASSERT_TRUE(PrintNetworkInfoToPrinter("receipt.bin"));
        ::close(listener);
        std::string qr;
        std::string transcript = Transcript(testing::ReadTextFile("receipt.bin"), &qr);
        std::string summary =
            "PexaKiosk Network\nHost: kiosk-7\nIP: 8.8.8.8\nGateway: 10.0.0.1\nInternet: Yes\nGenerated: <T>";
        // With only loopback present, the interfaces heading is still printed over an empty list,
        // unlike the WiFi section.
        EXPECT_EQ(transcript,
                  "<reset><heat>"
                  "<c><L><b>NETWORK CONFIGURATION\n<N></b>" +
                      kEq + "<l>Hostname: kiosk-7\nInternet: Connected\nLocal IP: 8.8.8.8\nGateway: 10.0.0.1\n" +
                      kDash + "<c><b>NETWORK INTERFACES:\n</b>" + kDash + "<l>" + kDash +
                      "<c>\nScan For Network Summary\n\n<QRCode 192x192>\n"
                      "<l>" +
                      summary +
                      "\n\n"
                      "<c>" +
                      kEq + "Network Configuration Summary\nGenerated at: <T>\n\n\n\n\n<cut>");
        EXPECT_EQ(qr, summary);
      },
      /*own_hostname=*/true);
}

// Comparing rfind(prefix, 0) with 0 tests for a prefix, so the system's own error text after it
// may vary.
TEST(NetworkPrintout, OpenAndResetFailuresEndThePrintout) {
  testing::TempWorkDir dir;
  auto st = PrintNetworkInfoToPrinter("missing/receipt.bin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to open printer missing/receipt.bin: ", 0), 0u) << st.error().message;
  // /dev/full takes the open and refuses every write.
  st = PrintNetworkInfoToPrinter("/dev/full");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to initialize printer: ", 0), 0u) << st.error().message;
}

TEST(NetworkPrintout, SummaryLines) {
  // Host name and address are present but empty here, which must drop their lines just as an
  // absent value does.
  NetworkStatus status{"", true, "", "192.168.1.1"};
  // One interface per case: lo is up but loopback, so it is skipped; eth0 shows its first address
  // only; wlan0 has no address and shows its bare name; eth1 is down and is skipped.
  std::vector<NetworkInterface> interfaces{
      {"lo", {"127.0.0.1/8"}, "", true, true},
      {"eth0", {"192.168.1.20/24", "fe80::1/64"}, "aa:bb:cc:dd:ee:ff", true, false},
      {"wlan0", {}, "", true, false},
      {"eth1", {"10.0.0.2/8"}, "", false, false}};
  EXPECT_EQ(summarizeActiveInterfaces(interfaces), "eth0 192.168.1.20/24, wlan0");
  // The network in use has no name, so it gives no WiFi line and five lines remain.
  auto lines = buildNetworkSummaryLines(status, interfaces, {{"", 1, "", true}});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "PexaKiosk Network");
  EXPECT_EQ(lines[1], "Gateway: 192.168.1.1");  // empty host and address give no line
  EXPECT_EQ(lines[2], "Internet: Yes");
  EXPECT_EQ(lines[3], "Interfaces: eth0 192.168.1.20/24, wlan0");
  EXPECT_EQ(lines[4].rfind("Generated: ", 0), 0u);
}

}  // namespace
}  // namespace pexa
