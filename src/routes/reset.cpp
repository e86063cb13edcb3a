#include "routes/reset.h"

#include <thread>

#include "services/reset.h"

namespace pexa {

void SetupResetRoutes(HttpServer& server, Services& services, ExitFunction exit, std::chrono::milliseconds delay) {
  server.Post("/api/reset", [&services, exit, delay](const HttpRequest&, HttpResponse& res) {
    if (auto st = PerformFactoryReset(SavePendingBeforeReset); !st) {
      return ReplyJson(res, 500,
                       Json{{"success", false}, {"error", "Failed to perform factory reset: " + st.error().message}});
    }
    ClearAfterReset(services);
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
