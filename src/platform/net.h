#pragma once

#include <sys/socket.h>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pexa {

// An IP address, IPv4 kept as four bytes (an IPv4-mapped IPv6 address counts as IPv4).
struct IpAddress {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A literal IPv4 or IPv6 address (an IPv6 zone "%eth0" is ignored); nullopt for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address; nullopt for another family.
std::optional<IpAddress> FromSockaddr(const sockaddr* address);
// "192.0.2.4", "fe80::1": the usual text form.
std::string FormatIpAddress(const IpAddress& ip);
// 127.0.0.0/8 (also in IPv6 form) and ::1.
bool IsLoopback(const IpAddress& ip);
// The same for a numeric address text; false for anything that is not one.
bool IsLoopbackAddress(std::string_view text);
// Whether a connected socket's peer is on loopback; false when it cannot be told.
bool PeerIsLoopback(int fd);

// A local network: an interface address with its prefix length.
struct LocalNetwork {
  IpAddress address;
  int prefix = 0;
  bool Contains(const IpAddress& ip) const;
};

// "192.168.1.5/24", "fd00::5/64"; nullopt when it does not parse.
std::optional<LocalNetwork> ParseLocalNetwork(std::string_view cidr);

// Every address of the machine's interfaces with its prefix, loopback addresses left out; empty when
// the interfaces cannot be listed.
std::vector<LocalNetwork> LocalNetworks();

// The machine's own host name (the kernel's); empty when it cannot be read.
std::string MachineName();

// Resolves a host name to its first address.
using HostResolver = std::function<std::optional<IpAddress>(const std::string& host)>;
std::optional<IpAddress> ResolveFirstAddress(const std::string& host);

struct InterfaceAddress {
  std::string interface;
  std::string address;    // numeric text ("192.0.2.4", "fe80::1", "::ffff:192.0.2.4")
  bool ipv4 = false;      // an IPv4 address, or an IPv4 address in IPv6 form
  std::string ipv4_text;  // the dotted form when ipv4
  bool loopback = false;
};

// The addresses of the machine's interfaces, in the order the kernel lists them.
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// One network interface with its link-level facts and every address it carries.
struct NetInterface {
  std::string name;
  std::vector<std::string> addresses;           // "192.0.2.4/24", "fe80::1/64": address and prefix length
  std::vector<unsigned char> hardware_address;  // empty when the link has none (or only zeros)
  bool up = false;                              // administratively up
  bool loopback = false;
};

// Every interface in the order the kernel enumerates its links, down and loopback ones included;
// within one interface, IPv4 addresses come before IPv6 ones.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace pexa
