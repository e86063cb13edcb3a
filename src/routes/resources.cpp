#include "routes/resources.h"

#include "platform/files.h"
#include "platform/static_file.h"
#include "services/config.h"

namespace pexa {

void serveResource(const HttpRequest& req, HttpResponse& res, const std::string& root, const std::string& param) {
  auto empty = [&res](int status) {
    res.status = status;
    res.body.clear();
  };
  std::string_view rest = param;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  std::string clean = CleanPath(rest);
  // On the text, so "..x" and "x../y" are refused as well as real climbs.
  if (clean.starts_with("..") || clean.find("../") != std::string::npos) return empty(403);
  // An absolute leftover cannot come from a path that had its leading "/" removed, except "//x":
  // it is still read below the root.
  if (root == kResourcesDir) {
    std::string_view first = clean;
    while (first.starts_with("/")) first.remove_prefix(1);
    first = first.substr(0, first.find('/'));
    if (first != "images" && first != "videos") return empty(404);
  }
  auto path = JoinWithin(root, clean);
  if (!path) return empty(403);
  if (!PathExists(*path)) return empty(404);
  ServeFile(req.raw, res, *path);
}

void SetupResourceRoutes(HttpServer& server) {
  server.Get("/resources/*path", [](const HttpRequest& req, HttpResponse& res) {
    serveResource(req, res, kResourcesDir, req.Param("path"));
  });
  server.Get("/images/*path", [](const HttpRequest& req, HttpResponse& res) {
    serveResource(req, res, JoinPath(kResourcesDir, "images"), req.Param("path"));
  });
}

}  // namespace pexa
