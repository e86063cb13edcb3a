#include "routes/reset.h"

#include <cstdio>
#include <thread>

#include <unistd.h>

#include "platform/log.h"
#include "services/config.h"
#include "services/order_upload.h"
#include "services/print_status_upload.h"
#include "services/reset.h"

namespace pexa {
namespace {

// However slow the admin service, the save before deregistering holds the reset's reply no longer.
constexpr std::chrono::seconds kPreResetSaveDeadline{5};

// One flush of the queued print reports while the API key is still valid. The service shares the
// queue's locks with the running one, so it waits for (or follows) a running flush.
void flushPrintReportsBeforeReset(const SyncConfig& settings, std::chrono::steady_clock::time_point deadline) {
  FlushResult result = NewPrintStatusUploadService(settings.BaseURL, settings.APIKey)->FlushQueue(deadline);
  if (result.Sent > 0 || result.Failed > 0) {
    Logf("Factory reset: sent {} print reports, {} failed (continuing with reset)", result.Sent, result.Failed);
  }
}

}  // namespace

void ExitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void saveWhatCanBeSavedBeforeReset() {
  auto settings = ResolvePerCallSettings();
  if (!settings) {
    LogLine("Factory reset: no API key, pending orders and print reports are not sent");
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kPreResetSaveDeadline;
  auto uploader = NewOrderUploadService(settings->BaseURL, settings->APIKey, "");
  if (auto reply = uploader->UploadPendingOrders(deadline); !reply) {
    Logf("Factory reset: order upload failed (continuing with reset): {}", reply.error().message);
  } else if (reply->Received > 0 || reply->Duplicates > 0) {
    Logf("Factory reset: uploaded {} orders ({} duplicates)", reply->Received, reply->Duplicates);
  }
  flushPrintReportsBeforeReset(*settings, deadline);
}

void SetupResetRoutes(HttpServer& server, Services& services, ExitFunction exit, std::chrono::milliseconds delay) {
  server.Post("/api/reset", [&services, exit, delay](const HttpRequest&, HttpResponse& res) {
    if (auto st = PerformFactoryReset(saveWhatCanBeSavedBeforeReset); !st) {
      return ReplyJson(res, 500,
                       Json{{"success", false}, {"error", "Failed to perform factory reset: " + st.error().message}});
    }
    services.sync.store(nullptr);
    services.registration.store(nullptr);
    ReplyJson(res, 200,
              Json{{"success", true}, {"message", "Factory reset complete. The application will restart shortly."}});
    // The delay lets the reply reach the screen; the service manager starts the program afresh.
    // The request's own thread waits it out after the reply: a new thread might not start, and
    // the reset must end the process whatever happens.
    AfterReply(res, [exit, delay] {
      std::this_thread::sleep_for(delay);
      exit(0);
    });
  });
}

}  // namespace pexa
