/*
 * Reports the screen rotation on GET and changes it on POST, with JSON replies.
 */
#include "routes/display.h"

#include "services/display.h"

namespace pexa {

void SetupDisplayRoutes(HttpServer& server) {
  server.Get("/api/display/rotation",
             [](const HttpRequest&, HttpResponse& res) { ReplyJson(res, 200, ToJson(GetCurrentRotation())); });
  // An unknown rotation name is the service's error (500), not a malformed body.
  server.Post("/api/display/rotate", [](const HttpRequest& req, HttpResponse& res) {
    auto request = DecodeJson<RotateRequest>(req.Body());
    // Returning here keeps a body that does not decode away from ApplyRotation().
    if (!request) return ReplyError(res, 400, "Invalid request body: " + request.error().message);
    if (auto st = ApplyRotation(request->Rotation); !st) return ReplyError(res, 500, st.error().message);
    // Echoes the requested name; the rotation is not read back.
    ReplyJson(res, 200, Json{{"rotation", request->Rotation}, {"success", true}});
  });
}

}  // namespace pexa
