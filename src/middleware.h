#pragma once

#include <string_view>

#include "platform/http_server.h"

namespace pexa {

// Serves the embedded interface for every path outside "/api", "/resources" and "/images"; the
// page itself stands in for any path it has no file for, so the single-page app owns those paths.
bool StaticFileMiddleware(const httplib::Request& req, HttpResponse& res);

// Content type of an interface file by its suffix.
std::string_view InterfaceContentType(std::string_view name);

// The API has no logins, so it is only open to the kiosk's own browser over loopback; other kiosks
// of the site may ask for GET /api/health and GET /api/orders/:id. Everything else under /api from
// another address gets 403. Decided on the socket's peer address, never on a header. A loopback
// request whose Host names anything but this machine comes from a page that had a name of its own
// resolve to 127.0.0.1 (DNS rebinding): it gets 403 too.
bool AccessGuardMiddleware(const httplib::Request& req, HttpResponse& res);

// "localhost" (or a name under it), a loopback address, either with a port; an absent Host too.
bool IsLoopbackHost(std::string_view host);

bool IsOpenToPeers(std::string_view method, std::string_view path);

}  // namespace pexa
