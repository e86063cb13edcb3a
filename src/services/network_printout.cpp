/*
 * Prints the network state on a receipt printer and builds the short text summary that goes into
 * its QR code. PrintNetworkInfoToPrinter opens and resets the printer, then gathers each reading
 * just before printing its section, and keeps the readings for the summary at the end. The QR code
 * and the plain lines below it both come from buildNetworkSummaryLines, so a new summary line
 * appears in both. The printer holds alignment, size and bold from one call to the next, so the
 * sections depend on what the one before left set.
 */
#include "services/network_printout.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/log.h"
#include "services/barcode.h"
#include "services/thermal_printer.h"

namespace pexa {
namespace {

constexpr int kNetworkQRCodeSize = 192;
// Each divider is 32 characters and brings its own newline, so the next text starts on a fresh
// line.
const std::string kDoubleDivider = std::string(32, '=') + "\n";
const std::string kSingleDivider = std::string(32, '-') + "\n";

// "2025-03-07 14:05:09" in local time.
std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The format fills 19 characters and a terminating zero, well inside the 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Large and bold are switched off before the divider, or it and the sections after it would print
// in the title's style. Centring stays on, and printNetworkStatus sets its own alignment.
void printNetworkHeader(ThermalPrinter& printer) {
  printer.AlignCenter();
  printer.LargeText();
  printer.BoldOn();
  printer.PrintText("NETWORK CONFIGURATION\n");
  printer.NormalText();
  printer.BoldOff();
  printer.PrintText(kDoubleDivider);
}

void printNetworkStatus(ThermalPrinter& printer, const NetworkStatus& status) {
  printer.AlignLeft();
  if (status.Hostname) printer.PrintText(fmt::format("Hostname: {}\n", *status.Hostname));
  printer.PrintText(fmt::format("Internet: {}\n", status.InternetConnected ? "Connected" : "Disconnected"));
  if (status.LocalIP) printer.PrintText(fmt::format("Local IP: {}\n", *status.LocalIP));
  if (status.Gateway) printer.PrintText(fmt::format("Gateway: {}\n", *status.Gateway));
  printer.PrintText(kSingleDivider);
}

// The heading must end with its own newline, or the divider would run on from it. Leaves bold off
// and the text left-aligned for the entries that follow.
void PrintSectionHeading(ThermalPrinter& printer, const char* heading) {
  printer.AlignCenter();
  printer.BoldOn();
  printer.PrintText(heading);
  printer.BoldOff();
  printer.PrintText(kSingleDivider);
  printer.AlignLeft();
}

void printNetworkInterfaces(ThermalPrinter& printer, const std::vector<NetworkInterface>& interfaces) {
  PrintSectionHeading(printer, "NETWORK INTERFACES:\n");
  for (const auto& iface : interfaces) {
    // Only loopback is left out; an interface that is down is still printed, marked DOWN, while
    // summarizeActiveInterfaces omits it.
    if (iface.IsLoopback) continue;
    printer.PrintText(fmt::format("{} ({}):\n", iface.Name, iface.IsUp ? "UP" : "DOWN"));
    for (const auto& address : iface.IPAddresses) printer.PrintText(fmt::format("  IP: {}\n", address));
    if (!iface.MACAddress.empty()) printer.PrintText(fmt::format("  MAC: {}\n", iface.MACAddress));
    printer.PrintText("\n");
  }
  printer.PrintText(kSingleDivider);
}

void printWiFiNetworks(ThermalPrinter& printer, const std::vector<WiFiNetwork>& networks) {
  PrintSectionHeading(printer, "WIFI NETWORKS:\n");
  for (const auto& network : networks) {
    if (network.InUse) {
      printer.BoldOn();
      // There is no newline here, so the SSID printed next shares the line with the mark.
      printer.PrintText("[CONNECTED] ");
      printer.BoldOff();
    }
    printer.PrintText(network.SSID + "\n");
    printer.PrintText(fmt::format("  Signal: {} dBm\n", network.Signal));
    printer.PrintText(fmt::format("  Security: {}\n", network.Security));
    printer.PrintText("\n");
  }
  printer.PrintText(kSingleDivider);
}

Status printNetworkQRCode(ThermalPrinter& printer, const NetworkStatus& status,
                          const std::vector<NetworkInterface>& interfaces, const std::vector<WiFiNetwork>& networks) {
  // The image is made before anything is printed, so a failure here leaves no heading without a
  // code under it.
  auto qr = PEXA_TRY(GenerateQRCodeImage(buildNetworkQRCodeText(status, interfaces, networks), kNetworkQRCodeSize));
  printer.AlignCenter();
  printer.PrintText("\nScan For Network Summary\n");
  printer.LineFeed(1);
  // A failure here returns with the text still centred and without the plain lines; the footer
  // sets its own alignment, so it prints correctly after that.
  PEXA_TRY(printer.PrintBitmap(qr));
  printer.LineFeed(1);
  printer.AlignLeft();
  for (const auto& line : buildNetworkSummaryLines(status, interfaces, networks)) {
    if (!IsBlank(line)) printer.PrintText(line + "\n");
  }
  printer.LineFeed(1);
  return Ok();
}

void printNetworkFooter(ThermalPrinter& printer) {
  printer.AlignCenter();
  printer.PrintText(kDoubleDivider);
  printer.PrintText("Network Configuration Summary\n");
  printer.PrintText(fmt::format("Generated at: {}\n", TimeStamp()));
  printer.LineFeed(4);
}

}  // namespace

// An interface without an address adds just its name. With no active interface the result is "",
// which makes buildNetworkSummaryLines leave the line out.
std::string summarizeActiveInterfaces(const std::vector<NetworkInterface>& interfaces) {
  std::string summary;
  for (const auto& iface : interfaces) {
    if (!iface.IsUp || iface.IsLoopback) continue;
    if (!summary.empty()) summary += ", ";
    summary += iface.Name;
    if (!iface.IPAddresses.empty() && !iface.IPAddresses.front().empty()) summary += " " + iface.IPAddresses.front();
  }
  return summary;
}

// Present but empty values are skipped as well as absent ones, since a connected status may hold
// an empty LocalIP. The title, Internet and Generated lines are always there: an offline machine
// with only a host name known, no WiFi in use and no active interface gives four lines.
std::vector<std::string> buildNetworkSummaryLines(const NetworkStatus& status,
                                                  const std::vector<NetworkInterface>& interfaces,
                                                  const std::vector<WiFiNetwork>& networks) {
  std::vector<std::string> lines{"PexaKiosk Network"};
  if (status.Hostname && !status.Hostname->empty()) lines.push_back("Host: " + *status.Hostname);
  if (status.LocalIP && !status.LocalIP->empty()) lines.push_back("IP: " + *status.LocalIP);
  if (status.Gateway && !status.Gateway->empty()) lines.push_back("Gateway: " + *status.Gateway);
  lines.push_back(fmt::format("Internet: {}", status.InternetConnected ? "Yes" : "No"));
  if (auto ssid = connectedWiFiSSID(networks); !ssid.empty()) lines.push_back("WiFi: " + ssid);
  if (auto active = summarizeActiveInterfaces(interfaces); !active.empty()) lines.push_back("Interfaces: " + active);
  lines.push_back("Generated: " + TimeStamp());
  return lines;
}

std::string buildNetworkQRCodeText(const NetworkStatus& status, const std::vector<NetworkInterface>& interfaces,
                                   const std::vector<WiFiNetwork>& networks) {
  std::string text;
  for (const auto& line : buildNetworkSummaryLines(status, interfaces, networks)) {
    // The newline goes between lines only, so the text does not end with one. This works because
    // the first line is never empty.
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

Status PrintNetworkInfoToPrinter(const std::string& device_path) {
  auto printer = NewThermalPrinter(device_path);
  if (!printer) return Wrap(fmt::format("failed to open printer {}", device_path), printer.error());
  // The descriptor is closed on every way out by the printer's destructor.
  if (auto st = printer->Initialize(); !st) return Wrap("failed to initialize printer", st.error());

  printNetworkHeader(*printer);
  NetworkStatus status = GetNetworkStatus();
  printNetworkStatus(*printer, status);

  // A list that cannot be read leaves its section out and counts as empty below.
  std::vector<NetworkInterface> interfaces;
  if (auto list = GetNetworkInterfaces()) {
    interfaces = std::move(*list);
    printNetworkInterfaces(*printer, interfaces);
  }
  std::vector<WiFiNetwork> networks;
  if (auto scan = GetWiFiNetworks()) {
    networks = std::move(*scan);
    printWiFiNetworks(*printer, networks);
  }
  // The code is an extra: when it fails, the sections already printed still get their footer and
  // cut, and the caller still gets Ok.
  if (auto st = printNetworkQRCode(*printer, status, interfaces, networks); !st) {
    Logf("Warning: Failed to print QR code: {}", st.error().message);
  }
  printNetworkFooter(*printer);
  // The footer's line feeds must come before this, so that the cut falls below the last text.
  if (auto st = printer->Cut(); !st) {
    Logf("Warning: Cut command failed (printer may not support cutting): {}", st.error().message);
  }
  (void)printer->Close();
  return Ok();
}

}  // namespace pexa
