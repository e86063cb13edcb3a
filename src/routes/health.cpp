#include "routes/health.h"

namespace pexa {

void SetupHealthRoute(HttpServer& server) {
  server.Get("/api/health", [](const HttpRequest&, HttpResponse& res) {
    ReplyJson(res, 200, Json{{"status", "ok"}, {"version", kVersion}});
  });
}

}  // namespace pexa
