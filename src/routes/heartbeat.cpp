#include "routes/heartbeat.h"

#include "platform/log.h"
#include "services/diagnostics.h"
#include "services/heartbeat.h"

namespace pexa {

void SendHeartbeatNow(Services& services) {
  auto heartbeat = services.heartbeat.load();
  if (!heartbeat) return;
  if (auto st = heartbeat->SendHeartbeat(); !st) {
    Logf("Heartbeat: {}", st.error().message);
  } else if (auto diagnostics = services.diagnostics.load()) {
    diagnostics->RecordHeartbeat();
  }
}

std::unique_ptr<PeriodicTask> startHeartbeat(Services& services, std::chrono::steady_clock::duration period) {
  // The reference is read afresh for every beat, so a service enrolment puts in place beats from
  // the next tick on.
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAtOnce,
                                             [&services] { SendHeartbeatNow(services); });
  task->Start();
  LogLine("Heartbeat: started (every 1 minute)");
  return task;
}

}  // namespace pexa
