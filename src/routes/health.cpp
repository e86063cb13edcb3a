#include "routes/health.h"

#include <random>

#include <fmt/format.h>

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
    res.set_header(kInstanceHeader, instance);
    ReplyJson(res, 200, Json{{"status", "ok"}, {"version", kVersion}});
  });
}

}  // namespace pexa
