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

}  // namespace pexa
