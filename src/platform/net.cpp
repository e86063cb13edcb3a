#include "platform/net.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <bit>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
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

namespace {

int PrefixLength(const sockaddr* netmask, int family) {
  if (netmask == nullptr) return family == AF_INET ? 32 : 128;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    n = 4;
  } else {
    bytes = reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

}  // namespace

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("route ip+net: " + ErrnoText(errno));
  std::vector<NetInterface> out;
  auto find = [&out](std::string_view name) -> NetInterface* {
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == name; });
    return it == out.end() ? nullptr : &*it;
  };
  // The link entries (one per interface, in the kernel's order) come first; addresses follow.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr) continue;
    NetInterface iface;
    iface.name = it->ifa_name;
    iface.up = (it->ifa_flags & IFF_UP) != 0;
    iface.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; })) {
      iface.hardware_address.assign(ll->sll_addr, ll->sll_addr + len);
    }
    out.push_back(std::move(iface));
  }
  for (int family : {AF_INET, AF_INET6}) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family || it->ifa_name == nullptr) continue;
      // An IPv4 address with a label ("eth0:1") belongs to the interface before the colon.
      std::string_view name = it->ifa_name;
      NetInterface* iface = find(name);
      if (iface == nullptr && name.find(':') != std::string_view::npos) iface = find(name.substr(0, name.find(':')));
      if (iface == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {0};
      const void* addr = family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
      if (::inet_ntop(family, addr, text, sizeof text) == nullptr) continue;
      iface->addresses.push_back(fmt::format("{}/{}", text, PrefixLength(it->ifa_netmask, family)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace pexa
