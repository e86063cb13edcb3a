#include "routes/sync.h"

#include "platform/log.h"
#include "services/diagnostics.h"
#include "services/sync.h"

namespace pexa {

namespace {

// For the status screen: the state file keeps only syncs that brought a new catalogue.
void RecordSync(Services& services, const SyncResult& result) {
  if (!result.Success) return;
  if (auto diagnostics = services.diagnostics.load()) diagnostics->RecordSync();
}

}  // namespace

void SetupSyncRoutes(HttpServer& server, Services& services) {
  server.Post("/api/sync", [&services](const HttpRequest&, HttpResponse& res) {
    auto sync = services.sync.load();
    if (!sync) return ReplyError(res, 503, "Sync service not configured");
    SyncResult result = sync->Sync();
    RecordSync(services, result);
    Json failed = nullptr;
    if (!result.AssetsFailed.empty()) failed = result.AssetsFailed;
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

void runStartupSync(Services& services) {
  LogLine("Running startup sync...");
  auto sync = services.sync.load();
  if (!sync) return;
  SyncResult result = sync->Sync();
  RecordSync(services, result);
  if (result.Err) {
    Logf("Startup sync failed: {}", result.Err->message);
    LogLine("Continuing with cached manifest...");
    return;
  }
  Logf("Startup sync completed: {} assets total, {} updated", result.AssetsTotal, result.AssetsUpdated);
}

std::unique_ptr<PeriodicTask> startPeriodicSync(Services& services, std::chrono::steady_clock::duration period) {
  LogLine("Periodic sync: started (every 5 minutes)");
  // The reference is read afresh at every run, so a service that enrolment puts in place syncs
  // from the next run on; while it is empty (after a factory reset) the run does nothing.
  auto task = std::make_unique<PeriodicTask>(period, PeriodicTask::FirstRun::kAfterOnePeriod, [&services] {
    auto sync = services.sync.load();
    if (!sync) return;
    RecordSync(services, sync->Sync());
    (void)sync->SyncOrderKiosks();
  });
  task->Start();
  return task;
}

}  // namespace pexa
