#pragma once

#include "platform/http_server.h"
#include "routes/services.h"
#include "services/config.h"

namespace pexa {

// Builds the registration service on PEXA_ADMIN_URL or the built-in default; prints nothing.
void InitRegistrationService(Services& services);

// GET /api/status, POST /api/registration/start, GET /api/registration/status,
// POST /api/registration/complete.
void SetupRegistrationRoutes(HttpServer& server, Services& services);

// After enrolment: a new sync service on the record's credentials.
void reinitializeSyncService(Services& services, const KioskConfig& config);

// After enrolment every admin-facing part takes the new credentials at once: sync and heartbeat,
// and the order upload and print status services too, so a kiosk enrolled through its screen
// uploads and reports without waiting for a restart.
void reinitializeAdminServices(Services& services, const KioskConfig& config);

}  // namespace pexa
