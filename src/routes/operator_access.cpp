/*
 * Reports the state of the operator PIN and checks an entered one. Both routes load the service
 * for each request and reply 503 without it. The service decides the outcome, the attempts left
 * and the wait; the code here only maps them to HTTP statuses and JSON.
 */
#include "routes/operator_access.h"

#include <string>

#include "services/operator_access.h"

namespace pexa {
namespace {

std::string_view PinFileName(PinFile state) {
  switch (state) {
    case PinFile::kNone:
      return "none";
    case PinFile::kSet:
      return "set";
    case PinFile::kUnreadable:
      return "unavailable";
  }
  // Reached only by a value outside the enum, which then reads as unavailable and not as "none".
  return "unavailable";
}

}  // namespace

void SetupOperatorAccessRoutes(HttpServer& server, Services& services) {
  server.Get("/api/operator/status", [&services](const HttpRequest&, HttpResponse& res) {
    auto access = services.operator_access.load();
    if (!access) return ReplyError(res, 503, "Operator access not configured");
    OperatorStatus status = access->CurrentStatus();
    ReplyJson(res, 200, Json{{"pin", PinFileName(status.pin)}, {"retryAfterSeconds", status.retry_after.count()}});
  });

  server.Post("/api/operator/verify", [&services](const HttpRequest& req, HttpResponse& res) {
    auto access = services.operator_access.load();
    if (!access) return ReplyError(res, 503, "Operator access not configured");
    auto request = DecodeJson<PinRequest>(req.Body());
    if (!request) return ReplyError(res, 400, "Invalid request body: " + request.error().message);
    PinVerdict verdict = access->Verify(request->Pin);
    switch (verdict.outcome) {
      case PinCheck::kAccepted:
        return ReplyJson(res, 200, Json{{"pinSet", true}, {"success", true}});
      case PinCheck::kNoPin:
        // With no PIN set the step still succeeds; `pinSet` lets the screen tell this from a
        // matching PIN.
        return ReplyJson(res, 200, Json{{"pinSet", false}, {"success", true}});
      case PinCheck::kWrong:
        return ReplyJson(res, 401, Json{{"attemptsLeft", verdict.attempts_left}, {"error", "Wrong PIN"}});
      case PinCheck::kLockedOut:
        // The wait goes out twice: in the standard header for HTTP clients and in the body for the
        // screen.
        res.SetHeader("Retry-After", std::to_string(verdict.retry_after.count()));
        return ReplyJson(res, 429,
                         Json{{"error", "Too many wrong PINs"}, {"retryAfterSeconds", verdict.retry_after.count()}});
      case PinCheck::kUnavailable:
        return ReplyError(res, 503, "The operator PIN cannot be checked");
    }
  });
}

}  // namespace pexa
