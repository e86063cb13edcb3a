#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

// One operating-system network interface.
struct NetworkInterface {
  std::string Name;
  std::vector<std::string> IPAddresses;  // "address/prefix", IPv4 and IPv6 alike
  std::string MACAddress;                // "aa:bb:..", "" without a hardware address
  bool IsUp = false;
  bool IsLoopback = false;
};

// One line of a WiFi scan.
struct WiFiNetwork {
  std::string SSID;
  int Signal = 0;
  std::string Security;
  bool InUse = false;
};

// One saved WiFi connection profile.
struct KnownWiFiNetwork {
  std::string SSID;
  std::string Security;  // always "WPA/WPA2": the profile's real security is not read
  bool AutoConnect = false;
};

// The connectivity summary, built afresh on every request.
struct NetworkStatus {
  std::optional<std::string> Hostname;  // absent when it cannot be read
  bool InternetConnected = false;
  std::optional<std::string> LocalIP;  // only when connected
  std::optional<std::string> Gateway;  // absent without a default route
};

OrderedJson ToJson(const NetworkInterface& iface);
OrderedJson ToJson(const WiFiNetwork& network);
OrderedJson ToJson(const KnownWiFiNetwork& network);
// Ad hoc object: keys ascending, absent values left out.
Json ToJson(const NetworkStatus& status);

struct WiFiConnectRequest {
  std::string SSID;
  std::string Password;  // empty joins an open network
};
struct WiFiForgetRequest {
  std::string SSID;
};
// "ssid" is required and must be non-empty.
Status DecodeValue(const Json& value, WiFiConnectRequest& out);
Status DecodeValue(const Json& value, WiFiForgetRequest& out);

// The internet check: a TCP connection to this address, bounded by this time-out so that a network
// that drops packets answers promptly instead of after the kernel's two minutes.
inline constexpr std::string_view kInternetCheckHost = "8.8.8.8";
inline constexpr int kInternetCheckPort = 53;
inline constexpr std::chrono::seconds kInternetCheckTimeout{5};

Result<std::vector<NetworkInterface>> GetNetworkInterfaces();
// `nmcli -t -f SSID,SIGNAL,SECURITY,IN-USE dev wifi`; failures are the command runner's own.
Result<std::vector<WiFiNetwork>> GetWiFiNetworks();
// `nmcli -t -f NAME,TYPE,AUTOCONNECT connection show`; failures read "nmcli failed: ...".
Result<std::vector<KnownWiFiNetwork>> GetKnownWiFiNetworks();
NetworkStatus GetNetworkStatus();
// `nmcli device wifi connect <ssid> [password <password>]`; failures read "nmcli error: <output>".
Status ConnectToWiFiNetwork(const std::string& ssid, const std::string& password);
// `nmcli connection delete <ssid>`; failures read "nmcli error: <output>".
Status ForgetWiFiNetwork(const std::string& ssid);

// The SSID of the first network in use with a non-empty name; "" when there is none.
std::string connectedWiFiSSID(const std::vector<WiFiNetwork>& networks);

// Parsers of the tools' terse output.
std::vector<WiFiNetwork> ParseWiFiScan(std::string_view output);
std::vector<KnownWiFiNetwork> ParseKnownWiFiNetworks(std::string_view output);
// The gateway of the first "default" or "0.0.0.0" line of `netstat -rn`.
std::optional<std::string> ParseDefaultGateway(std::string_view output);

}  // namespace pexa
