#pragma once

#include <chrono>
#include <memory>

#include "admin_sim.h"
#include "platform/http_client.h"
#include "services/sync.h"

namespace pexa::testing {

// A sync service aimed at the admin stand-in (its site, key "key-1") whose retries do not wait out
// the back-off, for the tests of what starts a sync.
inline std::shared_ptr<SyncService> SyncServiceAt(const AdminSim& admin, SyncService::Hooks hooks) {
  hooks.fetch.sleep = [](std::chrono::milliseconds) {};
  return std::make_shared<SyncService>(SyncConfig{admin.BaseUrl(), "key-1", admin.Site()},
                                       std::make_shared<HttpClient>(std::chrono::seconds(10)), std::move(hooks));
}

}  // namespace pexa::testing
