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
#include "platform/net.h"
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
  const std::chrono::milliseconds probe_timeout_;
  mutable std::shared_mutex mu_;  // guards statuses_; held only to read or store entries, never over a probe
  std::map<std::int64_t, KioskHealthStatus> statuses_;
};

std::shared_ptr<KioskHealthService> NewKioskHealthService();

// The manifest's order kiosks with what the last probes found (offline until probed); an error
// when the manifest cannot be read.
Result<std::vector<KioskStatusResponse>> ListOrderKiosks(const KioskHealthService* health);

}  // namespace pexa
