#include "routes/health.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "services/diagnostics.h"
#include "services/orders.h"

namespace pexa {
namespace {

// Differs at every start of the program, so a screen waiting for a restart can tell the new
// process from the old one that still answers until the update replaces it.
std::string NewInstanceId() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

}  // namespace

void SetupHealthRoute(HttpServer& server) {
  server.Get("/api/health", [instance = NewInstanceId()](const HttpRequest&, HttpResponse& res) {
    res.SetHeader(kInstanceHeader, instance);
    ReplyJson(res, 200, Json{{"status", "ok"}, {"version", kVersion}});
  });
  // The watchdog's probe, every 10 s: through the whole request path, but not into the access log.
  server.LeaveOutOfAccessLog(kWatchdogProbePath);
  server.Get(kWatchdogProbePath, [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
}

std::unique_ptr<PeriodicTask> StartServiceWatchdog(Services& services, int port) {
  auto period = WatchdogPeriod();
  if (period.count() == 0) return nullptr;
  auto client = std::make_shared<HttpClient>(std::chrono::seconds(5));
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, kWatchdogProbePath);
  auto failing = std::make_shared<bool>(false);  // touched by the task's own thread only
  auto task =
      std::make_unique<PeriodicTask>(period / 3, PeriodicTask::FirstRun::kAtOnce, [&services, client, url, failing] {
        std::string problem;
        // A new connection each time: a kept-alive one would be served by its old thread and hide a
        // server that can no longer take a connection.
        auto reply = client->Get(url, {{"Connection", "close"}});
        if (!reply) {
          problem = "the server did not answer on loopback: " + reply.error().message;
        } else if (reply->status != 204) {
          problem = fmt::format("the server answered GET {} with {}", kWatchdogProbePath, reply->status);
        } else if (auto orders = services.orders.load()) {
          if (auto opened = orders->CountOrdersAbove(std::numeric_limits<std::int64_t>::max()); !opened) {
            problem = "the order database does not open: " + opened.error().message;
          }
        }
        if (!problem.empty()) {
          if (!*failing) Logf("Watchdog: {}; not telling the service manager this program is alive", problem);
          *failing = true;
          return;
        }
        if (*failing) LogLine("Watchdog: the program answers again");
        *failing = false;
        NotifyAlive();
      });
  task->Start();
  Logf("Watchdog: telling the service manager every {} s while the program answers",
       std::chrono::duration_cast<std::chrono::seconds>(period / 3).count());
  return task;
}

void NoteWatchdogRestart(Services& services) {
  constexpr const char* kMarker = "watchdog-restart";
  auto text = ReadFile(kMarker);
  if (!text) return;
  std::string at(Trim(*text));
  Logf("Warning: the previous run stopped answering and the service manager's watchdog restarted it at {}", at);
  if (auto diagnostics = services.diagnostics.load()) diagnostics->RecordWatchdogRestart(at);
  std::remove(kMarker);
}

}  // namespace pexa
