/*
 * Reads the machine's network state and changes its WiFi by running nmcli and netstat, asking the
 * kernel and opening one TCP connection. For the tool-based readings a Get function runs the
 * command and a Parse function turns its text into structs, so the parsers work on any text. The
 * DecodeValue overloads fill the requests that name a network to join or forget, and the ToJson
 * overloads turn results into JSON. No state is kept here between calls.
 */
#include "services/network.h"

#include <cctype>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace pexa {
namespace {

// The decimal integer at the start of a text ("72", "-5", "80%"); 0 when there is none.
int LeadingInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  // The sign is consumed either way but only a minus sets the flag, so "+5" gives 5; a sign
  // without digits ends as 0.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long long value = 0;
  bool any = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    any = true;
    if (value < 1'000'000'000) value = value * 10 + (s[i] - '0');
  }
  if (!any) return 0;
  return static_cast<int>(negative ? -value : value);
}

// Runs nmcli with both streams collected; a failure carries the trimmed output.
Status RunNmcli(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"nmcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  auto run = RunProcess(argv, ProcessOptions{.combine_output = true}, &output);
  if (!run) return Failf("nmcli error: {}", Trim(output));
  return Ok();
}

// A TCP connection to the check address that gives up after the time-out; none when it could not
// be opened.
UniqueFd ConnectWithTimeout(std::string_view host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes dotted IPv4 text only, so a host name is refused here and never looked up. The
  // copy supplies the terminating zero that a string_view does not promise.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) return {};
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // The non-blocking connect normally returns at once with EINPROGRESS while the handshake goes
  // on; any other error is final.
  if (errno == EINPROGRESS) {
    pollfd p{fd.Get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // Waking up only says that the attempt has ended, since a refused connection wakes poll too.
    // SO_ERROR holds the outcome, and 0 means connected.
    if (ready == 1 && ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
  }
  return {};
}

// On a connected socket this is the address the kernel chose for reaching that peer, which matters
// on a machine with several interfaces.
std::optional<std::string> LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  if (local.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  } else if (local.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

// The record name serves only the error texts. A wrong type is reported before the emptiness test,
// so the caller hears the real cause.
Status DecodeSSID(const Json& value, std::string_view record, std::string& ssid) {
  if (!value.is_object()) return Failf("json: cannot decode {} into {}", JsonTypeName(value), record);
  FieldReader read(value, record);
  read("ssid", ssid);
  if (!read.ReadStatus()) return read.ReadStatus();
  if (ssid.empty()) return Failf("json: field \"ssid\" of {} is required", record);
  return Ok();
}

}  // namespace

OrderedJson ToJson(const NetworkInterface& iface) {
  OrderedJson j;
  j["name"] = iface.Name;
  j["ip_addresses"] = iface.IPAddresses;  // [] when there are none
  j["mac_address"] = iface.MACAddress;
  j["is_up"] = iface.IsUp;
  j["is_loopback"] = iface.IsLoopback;
  return j;
}

OrderedJson ToJson(const WiFiNetwork& network) {
  OrderedJson j;
  j["ssid"] = network.SSID;
  j["signal"] = network.Signal;
  j["security"] = network.Security;
  j["in_use"] = network.InUse;
  return j;
}

OrderedJson ToJson(const KnownWiFiNetwork& network) {
  OrderedJson j;
  j["ssid"] = network.SSID;
  j["security"] = network.Security;
  j["auto_connect"] = network.AutoConnect;
  return j;
}

// A connected status can carry an empty local_ip, because GetNetworkStatus stores "" when the
// socket's address cannot be read.
Json ToJson(const NetworkStatus& status) {
  Json j = Json::object();
  if (status.Hostname) j["hostname"] = *status.Hostname;
  j["internet_connected"] = status.InternetConnected;
  if (status.LocalIP) j["local_ip"] = *status.LocalIP;
  if (status.Gateway) j["gateway"] = *status.Gateway;
  return j;
}

Status DecodeValue(const Json& value, WiFiConnectRequest& out) {
  if (auto st = DecodeSSID(value, "WiFiConnectRequest", out.SSID); !st) return st;
  FieldReader read(value, "WiFiConnectRequest");
  read("password", out.Password);
  return read.ReadStatus();
}

Status DecodeValue(const Json& value, WiFiForgetRequest& out) {
  return DecodeSSID(value, "WiFiForgetRequest", out.SSID);
}

// Columns are taken by position, so they must match the order of the -f list in GetWiFiNetworks.
// "Cafe:72:WPA2:*" becomes Cafe with signal 72, security WPA2 and in use; a line with fewer than
// four pieces is dropped without an error.
std::vector<WiFiNetwork> ParseWiFiScan(std::string_view output) {
  std::vector<WiFiNetwork> networks;
  for (auto line : Split(output, '\n')) {
    if (line.empty()) continue;
    auto pieces = Split(line, ':');
    if (pieces.size() < 4) continue;
    networks.push_back(
        WiFiNetwork{std::string(pieces[0]), LeadingInt(pieces[1]), std::string(pieces[2]), pieces[3] == "*"});
  }
  return networks;
}

// "Home:802-11-wireless:yes" gives Home with auto-connect on, while a profile of another type is
// skipped. The SSID field receives the profile's name, which is also what ForgetWiFiNetwork passes
// to nmcli.
std::vector<KnownWiFiNetwork> ParseKnownWiFiNetworks(std::string_view output) {
  std::vector<KnownWiFiNetwork> networks;
  for (auto line : Split(output, '\n')) {
    if (line.empty()) continue;
    auto pieces = Split(line, ':');
    if (pieces.size() < 3 || pieces[1] != "802-11-wireless") continue;
    networks.push_back(KnownWiFiNetwork{std::string(pieces[0]), "WPA/WPA2", pieces[2] == "yes"});
  }
  return networks;
}

std::optional<std::string> ParseDefaultGateway(std::string_view output) {
  for (auto line : Split(output, '\n')) {
    auto fields = Fields(line);
    if (fields.size() >= 2 && (fields[0] == "default" || fields[0] == "0.0.0.0")) return std::string(fields[1]);
  }
  return std::nullopt;
}

std::string connectedWiFiSSID(const std::vector<WiFiNetwork>& networks) {
  for (const auto& n : networks) {
    if (n.InUse && !n.SSID.empty()) return n.SSID;
  }
  return "";
}

Result<std::vector<NetworkInterface>> GetNetworkInterfaces() {
  auto list = PEXA_TRY(ListNetInterfaces());
  std::vector<NetworkInterface> out;
  out.reserve(list.size());
  for (auto& iface : list) {
    std::string mac;
    // The colon goes before each byte but the first, so 0x0a and 0xff give "0a:ff", and no bytes
    // give "".
    for (unsigned char b : iface.hardware_address) mac += fmt::format("{}{:02x}", mac.empty() ? "" : ":", b);
    out.push_back(
        NetworkInterface{std::move(iface.name), std::move(iface.addresses), std::move(mac), iface.up, iface.loopback});
  }
  return out;
}

Result<std::vector<WiFiNetwork>> GetWiFiNetworks() {
  auto run = PEXA_TRY(RunProcess({"nmcli", "-t", "-f", "SSID,SIGNAL,SECURITY,IN-USE", "dev", "wifi"}));
  return ParseWiFiScan(run.output);
}

Result<std::vector<KnownWiFiNetwork>> GetKnownWiFiNetworks() {
  auto run = RunProcess({"nmcli", "-t", "-f", "NAME,TYPE,AUTOCONNECT", "connection", "show"});
  if (!run) return Wrap("nmcli failed", run.error());
  return ParseKnownWiFiNetworks(run->output);
}

// A reading that goes wrong does not stop the others, so there is always a status to return. The
// call blocks for the connection attempt and then for netstat, which can take five seconds or more
// on a silent network.
NetworkStatus GetNetworkStatus() {
  NetworkStatus status;
  char host[256] = {0};
  // One byte is held back because gethostname need not terminate a name it had to cut; the zeroed
  // last byte ends the string.
  if (::gethostname(host, sizeof host - 1) == 0) status.Hostname = host;

  UniqueFd fd = ConnectWithTimeout(kInternetCheckHost, kInternetCheckPort, kInternetCheckTimeout);
  if (fd) {
    status.InternetConnected = true;
    status.LocalIP = LocalAddress(fd.Get()).value_or("");
  }
  if (auto run = RunProcess({"netstat", "-rn"})) status.Gateway = ParseDefaultGateway(run->output);
  return status;
}

Status ConnectToWiFiNetwork(const std::string& ssid, const std::string& password) {
  // An open network is joined without the password pair.
  if (password.empty()) return RunNmcli({"device", "wifi", "connect", ssid});
  return RunNmcli({"device", "wifi", "connect", ssid, "password", password});
}

Status ForgetWiFiNetwork(const std::string& ssid) { return RunNmcli({"connection", "delete", ssid}); }

}  // namespace pexa
