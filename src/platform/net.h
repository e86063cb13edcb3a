#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace pexa {

struct InterfaceAddress {
  std::string interface;
  std::string address;  // numeric text ("192.0.2.4", "fe80::1", "::ffff:192.0.2.4")
  bool ipv4 = false;    // an IPv4 address, or an IPv4 address in IPv6 form
  std::string ipv4_text;  // the dotted form when ipv4
  bool loopback = false;
};

// The addresses of the machine's interfaces, in the order the kernel lists them.
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// One network interface with its link-level facts and every address it carries.
struct NetInterface {
  std::string name;
  std::vector<std::string> addresses;  // "192.0.2.4/24", "fe80::1/64": address and prefix length
  std::vector<unsigned char> hardware_address;  // empty when the link has none (or only zeros)
  bool up = false;                               // administratively up
  bool loopback = false;
};

// Every interface in the order the kernel enumerates its links, down and loopback ones included;
// within one interface, IPv4 addresses come before IPv6 ones.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace pexa
