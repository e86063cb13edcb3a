#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "services/network.h"

namespace pexa {

// The summary a phone reads from the printout's QR code, line by line.
std::vector<std::string> buildNetworkSummaryLines(const NetworkStatus& status,
                                                  const std::vector<NetworkInterface>& interfaces,
                                                  const std::vector<WiFiNetwork>& networks);
// "eth0 192.168.1.20/24, wlan0": the up, non-loopback interfaces with their first address.
std::string summarizeActiveInterfaces(const std::vector<NetworkInterface>& interfaces);
// The summary lines joined with "\n".
std::string buildNetworkQRCodeText(const NetworkStatus& status, const std::vector<NetworkInterface>& interfaces,
                                   const std::vector<WiFiNetwork>& networks);

// Prints the kiosk's network state on a receipt printer: status, interfaces, WiFi networks, the
// QR code summary and a footer. Only opening and resetting the printer can fail it.
Status PrintNetworkInfoToPrinter(const std::string& device_path);

}  // namespace pexa
