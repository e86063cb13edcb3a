/*
 * Checks address parsing, loopback detection and the interface listings. The text cases need no
 * network, while the peer test opens a real TCP connection over 127.0.0.1. The listing tests
 * compare live results with each other instead of with fixed addresses, so they don't depend on
 * how the host is configured.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/url.h"
#include "test_support.h"

namespace pexa {
namespace {

TEST(IpAddresses, LoopbackIsTheSameAnswerForEveryForm) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},  {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},   {"::2", false}, {"::ffff:10.0.0.1", false},
      {"fe80::1", false},   {"localhost", false},  {"", false},    {"::1%lo", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsLoopbackAddress(text), want) << text;
  EXPECT_EQ(ParseIpAddress("::ffff:192.0.2.4"), ParseIpAddress("192.0.2.4"));
  EXPECT_EQ(FormatIpAddress(*ParseIpAddress("::ffff:192.0.2.4")), "192.0.2.4");
  EXPECT_EQ(FormatIpAddress(*ParseIpAddress("fe80::1%eth0")), "fe80::1");
}

TEST(IpAddresses, PeerOfALoopbackConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname below writes it back into addr, which
  // connect then uses.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen backlog, so no accept is needed.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(PeerIsLoopback(client));
  EXPECT_FALSE(PeerIsLoopback(listener));  // not connected: no peer to tell
  ::close(client);
  ::close(listener);
}

TEST(IpAddresses, InterfaceListsAgree) {
  auto ifaces = ListNetInterfaces();
  auto addresses = ListInterfaceAddresses();
  ASSERT_TRUE(ifaces);
  ASSERT_TRUE(addresses);
  // Every local network is an address of a listed interface, with the same prefix.
  for (const auto& n : LocalNetworks()) {
    std::string want = FormatIpAddress(n.address) + "/" + std::to_string(n.prefix);
    bool found = false;
    for (const auto& i : *ifaces) {
      for (const auto& a : i.addresses) found = found || a == want;
    }
    EXPECT_TRUE(found) << want;
  }
  for (const auto& a : *addresses) EXPECT_EQ(a.loopback, IsLoopbackAddress(a.address)) << a.address;
}

TEST(IpAddresses, LocalNetworksLeaveOutLoopback) {
  for (const auto& n : LocalNetworks()) {
    // The v4 flag matters: an IPv6 address may also have 127 as its first byte.
    EXPECT_FALSE(n.address.v4 && n.address.bytes[0] == 127);
    EXPECT_NE(n.address, *ParseIpAddress("::1"));
  }
  EXPECT_FALSE(ParseLocalNetwork("192.168.1.5/33"));
  EXPECT_FALSE(ParseLocalNetwork("192.168.1.5"));
}

}  // namespace
}  // namespace pexa
