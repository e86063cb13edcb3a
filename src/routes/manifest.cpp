#include "routes/manifest.h"

#include "services/manifest.h"

namespace pexa {

void SetupManifestRoutes(HttpServer& server) {
  server.Get("/api/manifest", [](const HttpRequest&, HttpResponse& res) {
    auto manifest = GetManifest();
    if (!manifest) return ReplyError(res, 500, "Failed to read manifest file");
    normalizeManifestAssetPaths(*manifest);
    ReplyJson(res, 200, ToJson(*manifest));
  });
}

}  // namespace pexa
