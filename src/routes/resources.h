#pragma once

#include <string>

#include "platform/http_server.h"

namespace pexa {

// GET /resources/*path (only "images" and "videos" below "resources") and GET /images/*path.
void SetupResourceRoutes(HttpServer& server);

// Serves `param` (the route's catch-all, with its leading "/") below `root`: 403 for a path that
// climbs out, 404 outside the content directories or for what does not exist (directories too),
// else the file with types, validation and byte ranges. Error replies have empty bodies.
void serveResource(const HttpRequest& req, HttpResponse& res, const std::string& root, const std::string& param);

}  // namespace pexa
