/*
 * Exposes the catalogue sync over HTTP: one route runs a sync inside the request and replies with
 * its outcome, one reports the stored state, and one reports live progress. The first two load the
 * service reference once per request and answer 503 when it is empty, as after a factory reset.
 */
#include "routes/sync.h"

#include "services/sync.h"

namespace pexa {

void SetupSyncRoutes(HttpServer& server, Services& services) {
  server.Post("/api/sync", [&services](const HttpRequest&, HttpResponse& res) {
    auto sync = services.sync.load();
    if (!sync) return ReplyError(res, 503, "Sync service not configured");
    SyncResult result = sync->Sync();
    NoteSyncResult(services, result);
    // Starts as JSON null and becomes an array only when an asset failed, so clients see
    // "assetsFailed": null rather than [] when there were no failures.
    Json failed = nullptr;
    if (!result.AssetsFailed.empty()) failed = result.AssetsFailed;
    // Err alone decides between 500 and 200. Both replies carry the same counts, so a client can
    // see how far a failed sync got, and should read assetsFailed even on success.
    if (result.Err) {
      return ReplyJson(res, 500,
                       Json{{"success", false},
                            {"error", result.Err->message},
                            {"manifestOk", result.ManifestOK},
                            {"assetsTotal", result.AssetsTotal},
                            {"assetsUpdated", result.AssetsUpdated},
                            {"assetsFailed", failed}});
    }
    ReplyJson(res, 200,
              Json{{"success", true},
                   {"manifestOk", result.ManifestOK},
                   {"assetsTotal", result.AssetsTotal},
                   {"assetsUpdated", result.AssetsUpdated},
                   {"assetsFailed", failed}});
  });

  server.Get("/api/sync/status", [&services](const HttpRequest&, HttpResponse& res) {
    auto sync = services.sync.load();
    if (!sync) return ReplyError(res, 503, "Sync service not configured");
    auto state = sync->GetSyncStatus();
    if (!state) return ReplyError(res, 500, "Failed to get sync status");
    ReplyJson(res, 200,
              Json{{"version", state->Version},
                   {"lastSyncTime", FormatRFC3339Nano(state->LastSyncTime)},
                   {"lastResult", state->LastResult},
                   {"assetCount", state->AssetHashes.size()}});
  });

  // Readable while a sync runs, whichever service runs it; no service reference is needed.
  server.Get("/api/sync/progress", [](const HttpRequest&, HttpResponse& res) {
    // One call supplies all six fields, so the reply is built from a single returned value.
    SyncProgress p = GetSyncProgress();
    ReplyJson(res, 200,
              Json{{"running", p.Running},
                   {"assetsDone", p.AssetsDone},
                   {"assetsTotal", p.AssetsTotal},
                   {"bytesDone", p.BytesDone},
                   {"bytesTotal", p.BytesTotal},
                   {"currentAsset", p.CurrentAsset}});
  });
}

}  // namespace pexa
