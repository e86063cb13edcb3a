/*
 * Walks a kiosk through registration: start hands out an auth key, status is polled with that key,
 * and complete takes the final configuration and runs the first sync. Completing also rebuilds the
 * admin services, so they work with the new configuration without a restart. Start and status need
 * the registration service and reply 503 without it; complete and the kiosk status do not load it.
 */
#include "routes/registration.h"

#include "services/registration.h"
#include "services/sync.h"

namespace pexa {
namespace {

constexpr const char* kNotInitialized = "Registration service not initialized";

// `Config` may be absent, so type and number are added only when it is there; the three flags are
// sent in every reply.
void getKioskStatus(const HttpRequest&, HttpResponse& res) {
  KioskStatus status = GetKioskStatus();
  Json body{{"needsRegistration", status.NeedsRegistration},
            {"isConfigured", status.IsConfigured},
            {"hasManifest", status.HasManifest}};
  if (status.Config) {
    body["kioskType"] = status.Config->KioskType;
    // Numbers of 0 or below are left out: 3 gives "kioskNumber": 3, while 0 gives no such key.
    if (status.Config->KioskNumber > 0) body["kioskNumber"] = status.Config->KioskNumber;
  }
  ReplyJson(res, 200, body);
}

}  // namespace

void SetupRegistrationRoutes(HttpServer& server, Services& services) {
  server.Get("/api/status", getKioskStatus);

  server.Post("/api/registration/start", [&services](const HttpRequest&, HttpResponse& res) {
    auto registration = services.registration.load();
    if (!registration) return ReplyError(res, 503, kNotInitialized);
    auto started = registration->StartRegistration();
    if (!started) return ReplyError(res, 500, started.error().message);
    ReplyJson(
        res, 200,
        Json{
            {"authKey", started->AuthKey}, {"friendlyName", started->FriendlyName}, {"expiresAt", started->ExpiresAt}});
  });

  server.Get("/api/registration/status", [&services](const HttpRequest& req, HttpResponse& res) {
    std::string auth_key = req.Query("authKey");
    if (auth_key.empty()) return ReplyError(res, 400, "authKey query parameter required");
    auto registration = services.registration.load();
    if (!registration) return ReplyError(res, 503, kNotInitialized);
    auto status = registration->CheckRegistrationStatus(auth_key);
    if (!status) return ReplyError(res, 500, status.error().message);
    Json body{{"status", status->Status},
              {"apiKey", status->APIKey},
              {"siteId", status->SiteID},
              {"kioskType", status->KioskType},
              {"message", status->Message}};
    // As in the kiosk status, the key appears only for a number above 0.
    if (status->KioskNumber > 0) body["kioskNumber"] = status->KioskNumber;
    ReplyJson(res, 200, body);
  });

  server.Post("/api/registration/complete", [&services](const HttpRequest& req, HttpResponse& res) {
    auto request = DecodeJson<RegistrationCompleteRequest>(req.Body());
    if (!request) return ReplyError(res, 400, "Invalid request body");
    // The services are rebuilt before the sync service is loaded; the other way round, the
    // callback would return the one from before the new configuration.
    auto completed = CompleteRegistration(*request, [&services](const KioskConfig& config) {
      ReinitializeAdminServices(services, config);
      return services.sync.load();
    });
    if (!completed) {
      // Input that the completion step refuses is the client's error, 400; any other failure to
      // complete is a 500.
      return ReplyError(res, completed.error().code == kErrInvalidInput ? 400 : 500, completed.error().message);
    }
    const SyncResult& result = *completed;
    // A second kind of failure: completion returned a result, but the sync in it reports an error.
    // The reply then adds the manifest flag and asset counts, so the screen can show how far the
    // sync got.
    if (result.Err) {
      return ReplyJson(res, 500,
                       Json{{"success", false},
                            {"error", result.Err->message},
                            {"manifestOk", result.ManifestOK},
                            {"assetsTotal", result.AssetsTotal},
                            {"assetsUpdated", result.AssetsUpdated}});
    }
    ReplyJson(res, 200,
              Json{{"success", true},
                   {"message", "Registration complete"},
                   {"assetsTotal", result.AssetsTotal},
                   {"assetsUpdated", result.AssetsUpdated}});
  });
}

}  // namespace pexa
