/*
 * Lets the setup and attract screens look for an update, read the last known result and start an
 * installation. The check route does a fresh lookup, while the pending route reads only the cached
 * result, which suits frequent polling. The apply route goes by the cached result for the version
 * it reports.
 */
#include "routes/update.h"

#include "platform/json.h"
#include "platform/log.h"
#include "services/updater.h"

namespace pexa {
namespace {

constexpr const char* kUpdaterNotConfigured = "Update service not configured";

}  // namespace

void SetupUpdateRoutes(HttpServer& server, Services& services) {
  server.Get("/api/update/check", [&services](const HttpRequest&, HttpResponse& res) {
    auto updater = services.updater.load();
    if (!updater) return ReplyError(res, 503, kUpdaterNotConfigured);
    UpdateResult result = updater->RefreshAndCheck();
    if (result.Err) return ReplyError(res, 500, result.Err->message);
    Json reply{{"updateAvailable", result.UpdateAvailable},
               {"currentVersion", result.CurrentVersion},
               {"latestVersion", result.LatestVersion}};
    // The key is left out entirely when there is no version to retry, so clients test for its
    // presence.
    if (!result.RetryVersion.empty()) reply["retryVersion"] = result.RetryVersion;
    reply["lastUpdate"] = result.LastUpdate;
    ReplyJson(res, 200, reply);
  });

  server.Get("/api/update/pending", [&services](const HttpRequest&, HttpResponse& res) {
    auto updater = services.updater.load();
    // A missing checker is not an error here, unlike in the other two routes: the reply is 200
    // with no update and no latestVersion key.
    if (!updater) return ReplyJson(res, 200, Json{{"updateAvailable", false}});
    UpdateResult result = updater->GetCachedResult();
    ReplyJson(res, 200, Json{{"updateAvailable", result.UpdateAvailable}, {"latestVersion", result.LatestVersion}});
  });

  server.Post("/api/update/apply", [&services](const HttpRequest& req, HttpResponse& res) {
    auto updater = services.updater.load();
    if (!updater) return ReplyError(res, 503, kUpdaterNotConfigured);
    // The setup screen's retry of a rolled-back version says {"retry": true}; the attract screen
    // sends no body.
    bool retry = false;
    if (auto body = ParseJson(req.Body()); body && body->is_object()) {
      // Comparing JSON values accepts only the boolean true; 1, "true" or a missing key give false
      // without a type error being thrown. A body that is empty or not an object skips this and
      // leaves retry false.
      retry = body->value("retry", Json()) == Json(true);
    }
    // Taken before ApplyUpdate, so newVersion in the reply is worked out from what was known
    // before the installation could change the cached result.
    UpdateResult known = updater->GetCachedResult();
    if (auto st = updater->ApplyUpdate(retry); !st) {
      return ReplyJson(res, 500, Json{{"success", false}, {"error", st.error().message}});
    }
    ReplyJson(res, 200, Json{{"success", true}, {"newVersion", known.VersionToInstall(retry)}});
  });
}

}  // namespace pexa
