#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/time.h"

namespace pexa {

// The last probe result for one order kiosk.
struct KioskHealthStatus {
  std::int64_t KioskNumber = 0;
  std::string Address;  // the base URL probed, as the manifest gave it
  bool Reachable = false;
  bool SameSubnet = false;
  Timestamp LastChecked = ZeroTime();  // when the last probe began
};

OrderedJson ToJson(const KioskHealthStatus& status);

// One entry of GET /api/kiosks.
struct KioskStatusResponse {
  std::int64_t KioskNumber = 0;
  std::string Address;
  bool Online = false;
  bool SameSubnet = false;
};

OrderedJson ToJson(const KioskStatusResponse& entry);

// An IP address, IPv4 kept as four bytes (an IPv4-mapped IPv6 address counts as IPv4).
struct IpAddress {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A local network: an interface address with its prefix length.
struct LocalNetwork {
  IpAddress address;
  int prefix = 0;
  bool Contains(const IpAddress& ip) const;
};

// A literal IPv4 or IPv6 address (an IPv6 zone "%eth0" is ignored); nullopt for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// "192.168.1.5/24", "fd00::5/64"; nullopt when it does not parse.
std::optional<LocalNetwork> ParseLocalNetwork(std::string_view cidr);

// Every address of the machine's interfaces with its prefix, loopback addresses left out; empty when
// the interfaces cannot be listed.
std::vector<LocalNetwork> LocalNetworks();

// The host of a URL "scheme://[user@]host[:port][/...]", without port and IPv6 brackets; nullopt
// when the text is not such a URL.
std::optional<std::string> UrlHost(std::string_view url);

// Resolves a host name to its first address.
using HostResolver = std::function<std::optional<IpAddress>(const std::string& host)>;
std::optional<IpAddress> ResolveFirstAddress(const std::string& host);

// Whether the host of a kiosk's address lies in one of the networks: a literal IP is used as it
// stands, a name by its first resolved address.
bool IsInLocalNetwork(std::string_view address, const std::vector<LocalNetwork>& networks,
                      const HostResolver& resolve = ResolveFirstAddress);

inline constexpr std::chrono::seconds kKioskProbeTimeout{3};

// The reachability of the site's order kiosks, probed from the manifest's list. Entries are only
// added or overwritten, never removed.
class KioskHealthService {
 public:
  using NetworkSource = std::function<std::vector<LocalNetwork>()>;
  explicit KioskHealthService(NetworkSource networks = LocalNetworks,
                              std::chrono::milliseconds probe_timeout = kKioskProbeTimeout);

  // One pass: every order kiosk of the manifest, one after another, in manifest order.
  void CheckAll();
  // False for a kiosk that has no entry yet.
  bool IsKioskReachable(std::int64_t kiosk_number) const;
  std::map<std::int64_t, KioskHealthStatus> GetHealthStatuses() const;

 private:
  const NetworkSource networks_;
  const std::chrono::milliseconds probeTimeout_;
  mutable std::shared_mutex mu_;  // guards statuses_; held only to read or store entries, never over a probe
  std::map<std::int64_t, KioskHealthStatus> statuses_;
};

std::shared_ptr<KioskHealthService> NewKioskHealthService();

}  // namespace pexa
