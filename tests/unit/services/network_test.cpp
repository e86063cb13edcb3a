/*
 * Checks the network service at three levels: parsers fed with literal text, wrappers around nmcli
 * and netstat run against fake tools, and interface and status queries run against real kernel
 * state in a private network. FakeTools plays a command's output and exit status and records the
 * arguments it was called with, so the wrapper tests check both the command sent and the handling
 * of its result. The private-network tests build links, addresses and routes before they query,
 * because the service reads the state as it is at the time of the call.
 */
#include "services/network.h"

#include <chrono>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "netns.h"

namespace pexa {
namespace {

using testing::FakeTools;
using testing::RunInPrivateNetwork;
using testing::RunIp;

using Args = std::vector<std::string>;

TEST(NetworkParsers, WiFiScanLines) {
  // Fields are split at colons in the order name, signal, security, in use. Of the eight lines the
  // three-field one and the blank one are dropped, which leaves six. A signal of "80%" counts as
  // 80 from its leading digits, and a fifth field is ignored.
  auto networks = ParseWiFiScan(
      "Cafe:72:WPA2:*\n"
      "Home:55::\n"
      "Short:40:WPA2\n"  // three fields: skipped
      "\n"
      "Odd:n/a:WEP: \n"   // signal not a number: 0; in use only for exactly "*"
      ":30:WPA1 WPA2:\n"  // hidden network stays
      "Cafe:80%:WPA2::extra\n"
      "Last:12:WPA3:*");  // no final newline: still a line
  // Must be an ASSERT: the checks below index up to 5, which would read past the end of a shorter
  // list.
  ASSERT_EQ(networks.size(), 6u);
  auto expect = [&](size_t i, const char* ssid, int signal, const char* security, bool in_use) {
    EXPECT_EQ(networks[i].SSID, ssid) << i;
    EXPECT_EQ(networks[i].Signal, signal) << i;
    EXPECT_EQ(networks[i].Security, security) << i;
    EXPECT_EQ(networks[i].InUse, in_use) << i;
  };
  expect(0, "Cafe", 72, "WPA2", true);
  expect(1, "Home", 55, "", false);
  expect(2, "Odd", 0, "WEP", false);
  expect(3, "", 30, "WPA1 WPA2", false);
  expect(4, "Cafe", 80, "WPA2", false);  // the same SSID twice gives two entries
  expect(5, "Last", 12, "WPA3", true);
  EXPECT_TRUE(ParseWiFiScan("").empty());
  // Comparing the dumped text also fixes the order of the keys, not just their values.
  EXPECT_EQ(ToJson(networks[0]).dump(), R"({"ssid":"Cafe","signal":72,"security":"WPA2","in_use":true})");
}

TEST(NetworkParsers, SavedConnections) {
  // Only lines of type 802-11-wireless with all three fields survive, so the wired and the
  // two-field line are dropped. The input carries no security field; the "WPA/WPA2" expected below
  // is a fixed text.
  auto known = ParseKnownWiFiNetworks(
      "Office:802-11-wireless:yes\n"
      "Wired connection 1:802-3-ethernet:yes\n"
      "TwoFields:802-11-wireless\n"
      "Guest:802-11-wireless:no\n");
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(ToJson(known[0]).dump(), R"({"ssid":"Office","security":"WPA/WPA2","auto_connect":true})");
  EXPECT_EQ(ToJson(known[1]).dump(), R"({"ssid":"Guest","security":"WPA/WPA2","auto_connect":false})");
}

TEST(NetworkParsers, DefaultGateway) {
  struct Case {
    const char* output;
    std::optional<std::string> gateway;
  } cases[] = {
      {"Kernel IP routing table\nDestination Gateway Genmask Flags MSS Window irtt Iface\n"
       "0.0.0.0         192.168.1.1     0.0.0.0         UG        0 0          0 wlan0\n"
       "0.0.0.0         10.0.0.1        0.0.0.0         UG        0 0          0 eth0\n",
       "192.168.1.1"},
      {"192.168.1.0 0.0.0.0 255.255.255.0 U 0 0 0 eth0\n  default   172.16.0.1  \n", "172.16.0.1"},
      {"default\n0.0.0.0\n", std::nullopt},  // a single field is not enough
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDefaultGateway(c.output), c.gateway) << c.output;
}

TEST(NetworkRequests, SSIDRequiredPasswordOptional) {
  // The unknown key "x" is ignored and does not make the request fail.
  auto ok = DecodeJson<WiFiConnectRequest>(R"({"ssid": "Cafe", "password": "pw", "x": 1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Password, "pw");
  auto open = DecodeJson<WiFiConnectRequest>(R"({"ssid": "Cafe"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Password, "");
  // A missing, empty or non-string ssid is rejected, as is a body that is not a JSON object. The
  // last body shows that a password may be absent but, when given, must be a string.
  for (const char* body :
       {"{}", R"({"ssid": ""})", R"({"ssid": 5})", "[]", "not json", R"({"ssid":"a","password":1})"}) {
    EXPECT_FALSE(DecodeJson<WiFiConnectRequest>(body)) << body;
  }
  EXPECT_FALSE(DecodeJson<WiFiForgetRequest>(R"({"ssid": null})"));
}

TEST(NetworkTools, WiFiCommandsAndTheirFailures) {
  FakeTools tools;
  tools.AddOutput("nmcli", "Cafe:72:WPA2:*\n");
  auto scan = GetWiFiNetworks();
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_EQ(scan->size(), 1u);
  ASSERT_EQ(tools.Calls("nmcli").size(), 1u);
  // The order of the requested fields must match the order ParseWiFiScan expects; changing one
  // without the other would mix up the values.
  EXPECT_EQ(tools.Calls("nmcli")[0].args, (Args{"-t", "-f", "SSID,SIGNAL,SECURITY,IN-USE", "dev", "wifi"}));

  // Clearing the record makes index 0 below refer to the next command, not to the scan.
  tools.ClearCalls();
  // The fake still plays the scan line, whose second field is 72 and not a wireless type; the call
  // has to succeed all the same.
  ASSERT_TRUE(GetKnownWiFiNetworks());
  EXPECT_EQ(tools.Calls("nmcli")[0].args, (Args{"-t", "-f", "NAME,TYPE,AUTOCONNECT", "connection", "show"}));

  // A failing nmcli: the scan keeps the runner's error, the saved list wraps it, connect and
  // forget carry what nmcli printed on either stream.
  tools.Add("nmcli", "echo 'Error: Connection activation failed: Secrets were required.' >&2\necho partial\nexit 4");
  EXPECT_EQ(GetWiFiNetworks().error().message, "exit status 4");
  EXPECT_EQ(GetKnownWiFiNetworks().error().message, "nmcli failed: exit status 4");
  tools.ClearCalls();
  auto connect = ConnectToWiFiNetwork("Cafe; rm -rf /", "s3cret pass");
  ASSERT_FALSE(connect);
  // Standard error comes first, then standard output, with the final newline trimmed.
  EXPECT_EQ(connect.error().message,
            "nmcli error: Error: Connection activation failed: Secrets were required.\npartial");
  auto forget = ForgetWiFiNetwork("Office");
  ASSERT_FALSE(forget);
  auto calls = tools.Calls("nmcli");
  ASSERT_EQ(calls.size(), 2u);
  // The name with its semicolon and spaces arrives as one argument, and so does the password, so
  // no shell has split or interpreted them.
  EXPECT_EQ(calls[0].args, (Args{"device", "wifi", "connect", "Cafe; rm -rf /", "password", "s3cret pass"}));
  EXPECT_EQ(calls[1].args, (Args{"connection", "delete", "Office"}));

  // An open network is joined without the password pair.
  tools.AddOutput("nmcli", "Device 'wlan0' successfully activated.\n");
  tools.ClearCalls();
  // An empty password is what marks a network as open.
  EXPECT_TRUE(ConnectToWiFiNetwork("Library", ""));
  EXPECT_TRUE(ForgetWiFiNetwork("Library"));
  calls = tools.Calls("nmcli");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Args{"device", "wifi", "connect", "Library"}));
}

// The two list calls name the missing program. Connect and forget build their message from what
// nmcli printed, and a program that never ran printed nothing, so only the prefix is left.
TEST(NetworkTools, MissingNmcli) {
  FakeTools tools(/*only_fakes=*/true);
  EXPECT_EQ(GetWiFiNetworks().error().message, "executable file not found: nmcli");
  EXPECT_EQ(GetKnownWiFiNetworks().error().message, "nmcli failed: executable file not found: nmcli");
  EXPECT_EQ(ConnectToWiFiNetwork("Cafe", "pw").error().message, "nmcli error: ");
  EXPECT_EQ(ForgetWiFiNetwork("Cafe").error().message, "nmcli error: ");
}

// The interface list of a private namespace: loopback, an up veth end with known addresses and its
// down peer, in the kernel's order.
TEST(NetworkInterfaces, EveryInterfaceInKernelOrder) {
  RunInPrivateNetwork([] {
    RunIp({"link", "add", "pxa", "type", "veth", "peer", "name", "pxb"});
    RunIp({"addr", "add", "192.0.2.10/24", "dev", "pxa"});
    // The prefix length differs from the first address to show that each address is reported with
    // its own.
    RunIp({"addr", "add", "192.0.2.11/28", "dev", "pxa"});
    RunIp({"addr", "add", "2001:db8::10/64", "dev", "pxa", "nodad"});
    RunIp({"link", "set", "pxa", "up"});
    // Read through a separate helper, as the kernel gives veth ends random addresses that cannot
    // be written down in advance.
    std::string mac_a = testing::LinkAddress("pxa");
    std::string mac_b = testing::LinkAddress("pxb");

    auto list = GetNetworkInterfaces();
    ASSERT_TRUE(list) << list.error().message;
    // The namespace holds loopback and the two veth ends, nothing else. The indexing below relies
    // on this count.
    ASSERT_EQ(list->size(), 3u);
    const auto& lo = (*list)[0];
    EXPECT_EQ(lo.Name, "lo");
    EXPECT_TRUE(lo.IsLoopback);
    EXPECT_TRUE(lo.IsUp);
    // Loopback has no real hardware address, so the field is empty and not a row of zeros.
    EXPECT_EQ(lo.MACAddress, "");
    EXPECT_EQ(lo.IPAddresses, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));

    // The veth ends in whatever order the kernel made them.
    const NetworkInterface* a = nullptr;
    const NetworkInterface* b = nullptr;
    // Entry 0 is loopback, so the loop covers 1 and 2. The conditional picks which pointer to set;
    // if pxa were missing, a would stay null and the next check would stop the test.
    for (size_t i = 1; i < 3; ++i) ((*list)[i].Name == "pxa" ? a : b) = &(*list)[i];
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->Name, "pxb");
    EXPECT_TRUE(a->IsUp);
    EXPECT_FALSE(a->IsLoopback);
    EXPECT_EQ(a->MACAddress, mac_a);
    // Six two-digit groups and five colons make 17 characters.
    EXPECT_EQ(a->MACAddress.size(), 17u);
    // A lower bound, since the kernel may add a link-local IPv6 address of its own. For the same
    // reason the IPv6 address is searched for and not expected at a fixed index.
    ASSERT_GE(a->IPAddresses.size(), 3u);
    EXPECT_EQ(a->IPAddresses[0], "192.0.2.10/24");
    EXPECT_EQ(a->IPAddresses[1], "192.0.2.11/28");
    EXPECT_NE(std::find(a->IPAddresses.begin(), a->IPAddresses.end(), "2001:db8::10/64"), a->IPAddresses.end());
    EXPECT_FALSE(b->IsUp);
    EXPECT_EQ(b->MACAddress, mac_b);
    EXPECT_TRUE(b->IPAddresses.empty());
    // An interface without addresses gives an empty JSON array, not null or a missing key.
    EXPECT_EQ(ToJson(*b).dump(),
              R"({"name":"pxb","ip_addresses":[],"mac_address":")" + mac_b + R"(","is_up":false,"is_loopback":false})");
  });
}

TEST(NetworkStatusCheck, ConnectedWhenTheCheckAddressAnswers) {
  RunInPrivateNetwork([] {
    // Binding the check address to loopback lets the connection succeed without leaving the
    // machine.
    int listener = testing::ListenOnLoopbackAddress("8.8.8.8", 53);
    auto status = GetNetworkStatus();
    ::close(listener);
    EXPECT_TRUE(status.InternetConnected);
    // The local address is the source address of the check's connection; for a target on the same
    // machine the kernel picks the target address itself.
    EXPECT_EQ(status.LocalIP, "8.8.8.8");
    // The host name is that of the machine running the test, so only its presence can be checked.
    EXPECT_TRUE(status.Hostname.has_value());
    EXPECT_EQ(status.Gateway, std::nullopt);  // the real netstat: no default route here
    Json j = ToJson(status);
    EXPECT_EQ(j["local_ip"], "8.8.8.8");
    EXPECT_EQ(j["internet_connected"], true);
    // An absent value leaves its key out of the JSON instead of writing null.
    EXPECT_FALSE(j.contains("gateway"));
  });
}

TEST(NetworkStatusCheck, NotConnectedWithoutARoute) {
  RunInPrivateNetwork([] {
    auto start = std::chrono::steady_clock::now();
    auto status = GetNetworkStatus();
    // The namespace has no route to the check address, so connecting fails at once and there is no
    // source address to report.
    EXPECT_FALSE(status.InternetConnected);
    EXPECT_EQ(status.LocalIP, std::nullopt);
    EXPECT_EQ(status.Gateway, std::nullopt);
    // Refused by the routing table, not by the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kInternetCheckTimeout);
    EXPECT_EQ(ToJson(status).dump().find("local_ip"), std::string::npos);
  });
}

// Packets to 8.8.8.8 leave through a default route and are silently dropped (the gateway's frames
// reach a peer that does not forward), so only the check's own time-out ends the wait; the real
// netstat reports that default route.
TEST(NetworkStatusCheck, DroppedPacketsEndWithinTheTimeOut) {
  RunInPrivateNetwork([] {
    RunIp({"link", "add", "pxg", "type", "veth", "peer", "name", "pxh"});
    RunIp({"addr", "add", "10.9.0.1/24", "dev", "pxg"});
    RunIp({"link", "set", "pxg", "up"});
    RunIp({"link", "set", "pxh", "up"});
    // Nothing answers address lookups for 10.9.0.254. Without this fixed entry the kernel would
    // give up on the lookup and report the host as unreachable, possibly ending the wait before
    // the time-out under test.
    RunIp({"neigh", "add", "10.9.0.254", "lladdr", testing::LinkAddress("pxh"), "dev", "pxg", "nud", "permanent"});
    // The route is accepted only after pxg is up and has its /24 address, because the gateway must
    // be directly reachable.
    RunIp({"route", "add", "default", "via", "10.9.0.254"});
    auto start = std::chrono::steady_clock::now();
    auto status = GetNetworkStatus();
    // Taken right after the call, so that the checks below do not count towards the measured time.
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(status.InternetConnected);
    EXPECT_EQ(status.LocalIP, std::nullopt);
    // The gateway is reported even when the internet check fails; the two results are independent.
    EXPECT_EQ(status.Gateway, "10.9.0.254");
    // Generous bound for a loaded machine, far below the kernel's own two minutes.
    EXPECT_GE(took, kInternetCheckTimeout);
    EXPECT_LT(took, std::chrono::seconds(60));
  });
}

TEST(NetworkStatusCheck, GatewayFromNetstatOrNone) {
  RunInPrivateNetwork([] {
    {
      // The inner scope ends this set of fakes before the next one is created, so the two never
      // overlap.
      FakeTools tools;
      tools.AddOutput("netstat", "Kernel IP routing table\n0.0.0.0 192.168.1.1 0.0.0.0 UG 0 0 0 wlan0\n");
      EXPECT_EQ(GetNetworkStatus().Gateway, "192.168.1.1");
      ASSERT_EQ(tools.Calls("netstat").size(), 1u);
      EXPECT_EQ(tools.Calls("netstat")[0].args, (Args{"-rn"}));
      // The text holds a valid default route, but the exit status is 1, so the output must be
      // discarded.
      tools.AddOutput("netstat", "0.0.0.0 192.168.1.1 0.0.0.0 UG 0 0 0 wlan0\n", 1);
      EXPECT_EQ(GetNetworkStatus().Gateway, std::nullopt);
    }
    // With no netstat to be found, the status is still returned, just without a gateway.
    FakeTools none(/*only_fakes=*/true);
    auto status = GetNetworkStatus();
    EXPECT_EQ(status.Gateway, std::nullopt);
    EXPECT_FALSE(status.InternetConnected);
  });
}

TEST(NetworkStatusCheck, ConnectedSSIDIsTheFirstInUseWithAName) {
  // The first entry is in use but has no name, and A is not in use. B and C both qualify, and B
  // comes first.
  std::vector<WiFiNetwork> networks{
      {"", 10, "", true}, {"A", 50, "WPA2", false}, {"B", 40, "", true}, {"C", 30, "", true}};
  EXPECT_EQ(connectedWiFiSSID(networks), "B");
  EXPECT_EQ(connectedWiFiSSID({}), "");
}

}  // namespace
}  // namespace pexa
