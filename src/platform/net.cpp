#include "platform/net.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/files.h"

namespace pexa {

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("route ip+net: " + ErrnoText(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.interface = it->ifa_name ? it->ifa_name : "";
    char text[INET6_ADDRSTRLEN] = {0};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      a.address = text;
      a.ipv4 = true;
      a.ipv4_text = text;
      a.loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      a.address = text;
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        in_addr v4{};
        std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, 4);
        char v4text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &v4, v4text, sizeof v4text);
        a.ipv4 = true;
        a.ipv4_text = v4text;
        a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
      } else {
        a.loopback = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
      }
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace pexa
