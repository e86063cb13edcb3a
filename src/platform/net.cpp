/*
 * Parses, formats and classifies IP addresses, and reports the machine's interfaces and the
 * networks they sit on. Kernel addresses and IPv6 text pass through FromSockaddr, which folds
 * IPv4-mapped IPv6 into plain IPv4, so the loopback and network checks see one form.
 * ReadInterfaces takes a snapshot of the interface list, and the three listing functions each
 * shape that copy for their callers.
 */
#include "platform/net.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <bit>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"

namespace pexa {
namespace {

// One entry of the kernel's interface list, copied out of getifaddrs' buffer.
struct IfEntry {
  std::string name;
  unsigned flags = 0;
  int family = 0;                 // AF_PACKET, AF_INET or AF_INET6
  std::string text;               // the address as the kernel gave it (IP families)
  std::optional<IpAddress> ip;    // IP families
  int prefix = 0;                 // IP families
  std::vector<unsigned char> hw;  // AF_PACKET: the link address, empty when all zeros
};

// A missing netmask means a host address: the full length.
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

// The one walk of the kernel's interface list; everything else reads its copy.
Result<std::vector<IfEntry>> ReadInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("route ip+net: " + ErrnoText(errno));
  std::vector<IfEntry> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The kernel list can hold interfaces without an address, for which ifa_addr is null.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    IfEntry e{.name = it->ifa_name, .flags = it->ifa_flags, .family = it->ifa_addr->sa_family};
    if (e.family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      // The reported length can be greater than the array in sockaddr_ll, so it is capped before
      // the bytes are read.
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; })) {
        e.hw.assign(ll->sll_addr, ll->sll_addr + len);
      }
    } else if (e.family == AF_INET || e.family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {0};
      const void* addr =
          e.family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
      if (::inet_ntop(e.family, addr, text, sizeof text) == nullptr) continue;
      e.text = text;
      // For an IPv4-mapped address the two differ: text keeps the IPv6 spelling while ip holds the
      // IPv4 form.
      e.ip = FromSockaddr(it->ifa_addr);
      e.prefix = PrefixLength(it->ifa_netmask, e.family);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::optional<IpAddress> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), a.s6_addr + 12, 4);
    } else {
      std::memcpy(ip.bytes.data(), a.s6_addr, 16);
    }
  } else {
    return std::nullopt;
  }
  return ip;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // Drops a zone, so fe80::1%eth0 is read as fe80::1. The copy also supplies the terminating zero
  // that inet_pton needs.
  std::string s(text.substr(0, text.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    IpAddress ip{.v4 = true};
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, s.c_str(), &sa.sin6_addr) == 1) return FromSockaddr(reinterpret_cast<const sockaddr*>(&sa));
  return std::nullopt;
}

std::string FormatIpAddress(const IpAddress& ip) {
  char text[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), text, sizeof text);
  return text;
}

bool IsLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop;
}

bool IsLoopbackAddress(std::string_view text) {
  // A zone ("::1%lo") is no part of a peer's numeric address.
  if (text.find('%') != std::string_view::npos) return false;
  auto ip = ParseIpAddress(text);
  return ip && IsLoopback(*ip);
}

// Answers false when the peer cannot be determined, for instance on an unconnected socket or one
// that is not IP.
bool PeerIsLoopback(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  auto ip = FromSockaddr(reinterpret_cast<const sockaddr*>(&peer));
  return ip && IsLoopback(*ip);
}

bool LocalNetwork::Contains(const IpAddress& ip) const {
  // The two families never match each other; a prefix of 0 then matches every address of the same
  // family.
  if (ip.v4 != address.v4) return false;
  int bits = prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<LocalNetwork> ParseLocalNetwork(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIpAddress(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = cidr.substr(slash + 1);
  // Three digits suffice for 128 and keep the sum below from overflowing.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  // The limit follows the family after folding, so a mapped IPv6 address is held to 32.
  if (prefix > (ip->v4 ? 32 : 128)) return std::nullopt;
  return LocalNetwork{*ip, prefix};
}

std::vector<LocalNetwork> LocalNetworks() {
  std::vector<LocalNetwork> out;
  auto entries = ReadInterfaces();
  // A failed read gives the same empty list as a machine with only loopback addresses.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.ip || IsLoopback(*e.ip)) continue;
    out.push_back(LocalNetwork{*e.ip, e.prefix});
  }
  return out;
}

std::optional<IpAddress> ResolveFirstAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return std::nullopt;
  std::optional<IpAddress> first;
  // Takes the first IP address in the resolver's order and stops there; the list is freed
  // afterwards on either outcome.
  for (addrinfo* it = result; it != nullptr && !first; it = it->ai_next) first = FromSockaddr(it->ai_addr);
  ::freeaddrinfo(result);
  return first;
}

// Unlike LocalNetworks, this passes a read failure on and keeps loopback addresses, only marking
// them.
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  auto entries = PEXA_TRY(ReadInterfaces());
  std::vector<InterfaceAddress> out;
  for (const auto& e : entries) {
    if (!e.ip) continue;
    InterfaceAddress a{.interface = e.name, .address = e.text, .ipv4 = e.ip->v4, .loopback = IsLoopback(*e.ip)};
    if (e.ip->v4) a.ipv4_text = FormatIpAddress(*e.ip);
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<NetInterface>> ListNetInterfaces() {
  auto entries = PEXA_TRY(ReadInterfaces());
  std::vector<NetInterface> out;
  // The pointer returned refers into out and would be invalidated by a push_back, so all
  // interfaces are added before the first lookup.
  auto find = [&out](std::string_view name) -> NetInterface* {
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == name; });
    return it == out.end() ? nullptr : &*it;
  };
  // The link entries (one per interface, in the kernel's order) come first; addresses follow.
  for (const auto& e : entries) {
    if (e.family != AF_PACKET) continue;
    out.push_back(NetInterface{.name = e.name,
                               .hardware_address = e.hw,
                               .up = (e.flags & IFF_UP) != 0,
                               .loopback = (e.flags & IFF_LOOPBACK) != 0});
  }
  // One pass per family puts an interface's IPv4 addresses ahead of its IPv6 ones, whatever the
  // kernel's order.
  for (int family : {AF_INET, AF_INET6}) {
    for (const auto& e : entries) {
      if (e.family != family) continue;
      // An IPv4 address with a label ("eth0:1") belongs to the interface before the colon.
      std::string_view name = e.name;
      NetInterface* iface = find(name);
      // The full name is tried first, and only a miss falls back to the part before the colon; an
      // address that matches neither is left out.
      if (iface == nullptr && name.find(':') != std::string_view::npos) iface = find(name.substr(0, name.find(':')));
      if (iface == nullptr) continue;
      iface->addresses.push_back(fmt::format("{}/{}", e.text, e.prefix));
    }
  }
  return out;
}

std::string MachineName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator in place even if the name is
  // cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace pexa
