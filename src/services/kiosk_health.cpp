/*
 * Probes the order kiosks named in the manifest over HTTP and remembers the latest result for
 * each. A pass reads the manifest, tests each address against the local networks, requests its
 * health endpoint and stores the outcome under the kiosk number. Readers take a shared lock on
 * that map, and the listing joins a copy of it with a freshly read manifest.
 */
#include "services/kiosk_health.h"

#include <mutex>

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/url.h"
#include "services/config.h"
#include "services/manifest.h"

namespace pexa {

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

bool IsInLocalNetwork(std::string_view address, const std::vector<LocalNetwork>& networks,
                      const HostResolver& resolve) {
  auto host = UrlHost(address);
  if (!host) return false;
  auto ip = ParseIpAddress(*host);
  // The resolver is consulted only when the host is not a literal IP. A host that cannot be
  // extracted or resolved counts as not local.
  if (!ip) ip = resolve(*host);
  if (!ip) return false;
  for (const auto& network : networks) {
    if (network.Contains(*ip)) return true;
  }
  return false;
}

KioskHealthService::KioskHealthService(NetworkSource networks, std::chrono::milliseconds probe_timeout)
    : networks_(std::move(networks)), probe_timeout_(probe_timeout) {}

void KioskHealthService::CheckAll() {
  auto manifest = GetManifest();
  // Without a manifest the pass ends early and the earlier results stay as they were.
  if (!manifest) {
    Logf("Kiosk health: failed to load manifest: {}", manifest.error().message);
    return;
  }
  if (manifest->OrderKiosks.empty()) return;
  // The networks are read once per pass, so all kiosks in it are judged against the same set.
  const std::vector<LocalNetwork> networks = networks_();
  HttpClient client(probe_timeout_, kSmallReplyLimit);
  for (const auto& kiosk : manifest->OrderKiosks) {
    bool same_subnet = IsInLocalNetwork(kiosk.Address, networks);
    Timestamp checked = Now();
    // An address without a scheme is no URL, whatever the client would make of it.
    bool reachable = false;
    if (UrlHost(kiosk.Address)) {
      auto reply = client.Get(kiosk.Address + "/api/health");
      reachable = reply && reply->status == 200;
    }
    // Name lookup and the probe are finished by now, so a slow kiosk does not hold up readers. A
    // kiosk number listed twice keeps the result of its later entry.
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
  // The map is copied while the lock is held, so the caller can walk the result during a later
  // pass.
  return statuses_;
}

std::shared_ptr<KioskHealthService> NewKioskHealthService() { return std::make_shared<KioskHealthService>(); }

Result<std::vector<KioskStatusResponse>> ListOrderKiosks(const KioskHealthService* health) {
  auto manifest = PEXA_TRY(GetManifest());
  std::map<std::int64_t, KioskHealthStatus> statuses;
  if (health != nullptr) statuses = health->GetHealthStatuses();
  std::vector<KioskStatusResponse> out;
  // The manifest decides which kiosks appear and with what address. A kiosk dropped from it
  // disappears from the list even though its old status remains in the map.
  for (const auto& kiosk : manifest.OrderKiosks) {
    KioskStatusResponse entry{kiosk.KioskNumber, kiosk.Address, false, false};
    if (auto it = statuses.find(kiosk.KioskNumber); it != statuses.end()) {
      entry.Online = it->second.Reachable;
      entry.SameSubnet = it->second.SameSubnet;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pexa
