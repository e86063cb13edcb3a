/*
 * Serves the manifest as JSON from one reply cache, which the route's handler keeps alive; a reply
 * that cannot be had becomes a 500.
 */
#include "routes/manifest.h"

#include <memory>

#include "services/manifest.h"

namespace pexa {

void SetupManifestRoutes(HttpServer& server) {
  auto cache = std::make_shared<ManifestReplyCache>();
  server.Get("/api/manifest", [cache](const HttpRequest&, HttpResponse& res) {
    auto reply = cache->Get();
    if (!reply) return ReplyError(res, 500, "Failed to read manifest file");
    res.status = 200;
    res.SetContent(*reply, "application/json; charset=utf-8");
  });
}

}  // namespace pexa
