#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http_client.h"
#include "services/config.h"

namespace pexa {

// Tells the admin service once a minute that this kiosk is alive, which version it runs and where
// its server can be reached. The beat has no body; the key and two headers say everything.
class HeartbeatService {
 public:
  // local_address gives the "X-Kiosk-Address" value (GetLocalAddress when empty; "" sends none).
  HeartbeatService(SyncConfig config, std::string version, std::chrono::milliseconds timeout,
                   std::function<std::string()> local_address = {});

  Status SendHeartbeat();

  const SyncConfig& Config() const { return config_; }
  const std::string& Version() const { return version_; }

 private:
  SyncConfig config_;
  std::string version_;
  HttpClient client_;
  std::function<std::string()> local_address_;
};

std::shared_ptr<HeartbeatService> NewHeartbeatService(SyncConfig config, std::string version);

}  // namespace pexa
