#pragma once

#include <string_view>

#include "platform/http_server.h"

namespace pexa {

// Serves the embedded interface for every path outside "/api", "/resources" and "/images"; the
// page itself stands in for any path it has no file for, so the single-page app owns those paths.
bool StaticFileMiddleware(const RawRequest& req, HttpResponse& res);

// Content type of an interface file by its suffix.
std::string_view InterfaceContentType(std::string_view name);

// The API has no logins, so it is only open to the kiosk's own browser over loopback; other kiosks
// of the site may ask for GET /api/health and GET /api/orders/:id. Everything else under /api from
// another address gets 403. Decided on the socket's peer address, never on a header. A loopback
// request whose Host names anything but this machine comes from a page that had a name of its own
// resolve to 127.0.0.1 (DNS rebinding): it gets 403 too. Another host's request to the routes open
// to peers must name the kiosk by an address, "localhost" or the machine's own name, so a LAN
// browser lured to a name of an attacker's that resolves to the kiosk cannot read them.
bool AccessGuardMiddleware(const RawRequest& req, HttpResponse& res);

// A Host header another kiosk may send: an IP address, "localhost", or this machine's own name
// (`own_name`), either with a port; an absent Host too.
bool IsPeerHost(std::string_view host, std::string_view own_name);

// "localhost" (or a name under it), a loopback address, either with a port; an absent Host too.
bool IsLoopbackHost(std::string_view host);

bool IsOpenToPeers(std::string_view method, std::string_view path);

}  // namespace pexa
