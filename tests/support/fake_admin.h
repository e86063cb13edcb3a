#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_server.h"
#include "platform/json.h"

namespace pexa::testing {

// An in-process stand-in for the admin service's catalogue requests: the version and manifest
// requests of one site and the asset downloads under "/files/". Tests change the catalogue, make a
// request answer a status, or cut an asset's body midway. It records every request it gets.
class FakeAdmin {
 public:
  struct Asset {
    std::string path;
    std::string content;
    std::string hash;  // empty: derived from the content
  };
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;
  };

  explicit FakeAdmin(std::string site = "site-1", std::string host = "127.0.0.1");
  const std::string& site() const { return site_; }
  std::string BaseURL() const { return server_.BaseURL(); }

  // The published catalogue: its version, its assets and further manifest fields.
  void SetCatalogue(std::string version, std::vector<Asset> assets, Json fields = Json::object());
  // The version the version request reports, when it should differ from the manifest's own.
  void SetVersionReply(std::optional<std::string> version);
  // Makes requests of exactly this path answer `status` (0 removes the rule).
  void FailPath(const std::string& path, int status);
  // Makes the download of an asset send half its announced body and drop the connection.
  void CutAsset(const std::string& path, bool cut = true);
  // Holds every asset download for the given time before answering.
  void SetDownloadDelay(std::chrono::milliseconds delay);

  std::vector<Request> Requests();
  int CountRequests(const std::string& prefix);
  void ClearRequests();

  static std::string HashOf(const std::string& content);

 private:
  void Handle(const HttpRequest& req, HttpResponse& res);

  std::string site_;
  LocalServer server_;
  std::mutex mu_;  // guards everything below
  std::string version_;
  std::optional<std::string> version_reply_;
  std::vector<Asset> assets_;
  Json fields_;
  std::map<std::string, int> failing_;
  std::map<std::string, bool> cut_;
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
};

}  // namespace pexa::testing
