#include "services/kiosk_health.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include "platform/http_client.h"
#include "platform/log.h"
#include "services/manifest.h"

namespace pexa {
namespace {

IpAddress FromSockaddr(const sockaddr* sa) {
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), a.s6_addr + 12, 4);
    } else {
      std::memcpy(ip.bytes.data(), a.s6_addr, 16);
    }
  }
  return ip;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  int size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (int i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

bool IsLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop;
}

}  // namespace

OrderedJson ToJson(const KioskHealthStatus& status) {
  OrderedJson out;
  out["kioskNumber"] = status.KioskNumber;
  out["address"] = status.Address;
  out["reachable"] = status.Reachable;
  out["sameSubnet"] = status.SameSubnet;
  out["lastChecked"] = FormatRFC3339Nano(status.LastChecked);
  return out;
}

OrderedJson ToJson(const KioskStatusResponse& entry) {
  OrderedJson out;
  out["kioskNumber"] = entry.KioskNumber;
  out["address"] = entry.Address;
  out["online"] = entry.Online;
  out["sameSubnet"] = entry.SameSubnet;
  return out;
}

bool LocalNetwork::Contains(const IpAddress& ip) const {
  if (ip.v4 != address.v4) return false;
  int bits = prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));
  IpAddress ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = v6;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&sa));
  }
  return std::nullopt;
}

std::optional<LocalNetwork> ParseLocalNetwork(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIpAddress(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = cidr.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > (ip->v4 ? 32 : 128)) return std::nullopt;
  return LocalNetwork{*ip, prefix};
}

std::vector<LocalNetwork> LocalNetworks() {
  std::vector<LocalNetwork> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    int prefix = PrefixLength(it->ifa_netmask);
    if (prefix < 0) continue;
    IpAddress ip = FromSockaddr(it->ifa_addr);
    if (IsLoopback(ip)) continue;
    out.push_back(LocalNetwork{ip, prefix});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> UrlHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  std::string_view host, rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (rest.starts_with(':')) {
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(host);
}

std::optional<IpAddress> ResolveFirstAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return std::nullopt;
  std::optional<IpAddress> first;
  for (addrinfo* it = result; it != nullptr && !first; it = it->ai_next) {
    if (it->ai_addr && (it->ai_family == AF_INET || it->ai_family == AF_INET6)) first = FromSockaddr(it->ai_addr);
  }
  ::freeaddrinfo(result);
  return first;
}

bool IsInLocalNetwork(std::string_view address, const std::vector<LocalNetwork>& networks,
                      const HostResolver& resolve) {
  auto host = UrlHost(address);
  if (!host) return false;
  auto ip = ParseIpAddress(*host);
  if (!ip) ip = resolve(*host);
  if (!ip) return false;
  for (const auto& network : networks) {
    if (network.Contains(*ip)) return true;
  }
  return false;
}

KioskHealthService::KioskHealthService(NetworkSource networks, std::chrono::milliseconds probe_timeout)
    : networks_(std::move(networks)), probeTimeout_(probe_timeout) {}

void KioskHealthService::CheckAll() {
  auto manifest = GetManifest();
  if (!manifest) {
    Logf("Kiosk health: failed to load manifest: {}", manifest.error().message);
    return;
  }
  if (manifest->OrderKiosks.empty()) return;
  const std::vector<LocalNetwork> networks = networks_();
  HttpClient client(probeTimeout_);
  for (const auto& kiosk : manifest->OrderKiosks) {
    bool same_subnet = IsInLocalNetwork(kiosk.Address, networks);
    Timestamp checked = Now();
    // An address without a scheme is no URL, whatever the client would make of it.
    bool reachable = false;
    if (UrlHost(kiosk.Address)) {
      auto reply = client.Get(kiosk.Address + "/api/health");
      reachable = reply && reply->status == 200;
    }
    std::unique_lock lock(mu_);
    statuses_[kiosk.KioskNumber] = KioskHealthStatus{kiosk.KioskNumber, kiosk.Address, reachable, same_subnet, checked};
  }
}

bool KioskHealthService::IsKioskReachable(std::int64_t kiosk_number) const {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(kiosk_number);
  return it != statuses_.end() && it->second.Reachable;
}

std::map<std::int64_t, KioskHealthStatus> KioskHealthService::GetHealthStatuses() const {
  std::shared_lock lock(mu_);
  return statuses_;
}

std::shared_ptr<KioskHealthService> NewKioskHealthService() { return std::make_shared<KioskHealthService>(); }

}  // namespace pexa
