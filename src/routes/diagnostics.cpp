/*
 * Answers one GET route with collected diagnostics as JSON, or with 503 when no service is set.
 */
#include "routes/diagnostics.h"

namespace pexa {

void SetupDiagnosticsRoutes(HttpServer& server, Services& services) {
  server.Get("/api/diagnostics", [&services](const HttpRequest&, HttpResponse& res) {
    // Loaded once, so the check and the call use the same object.
    auto diagnostics = services.diagnostics.load();
    if (!diagnostics) return ReplyError(res, 503, "Diagnostics service not configured");
    ReplyJson(res, 200, diagnostics->Collect(GatherDiagnosticsInputs(services)));
  });
}

}  // namespace pexa
