/*
 * Serves a test's catalogue from memory. One handler takes every GET and POST: it logs the
 * request, applies a failure rule if the path has one, then answers as version request, manifest
 * or download, and 404 otherwise. Tests change the catalogue and the rules from their own thread
 * while the server runs, so both sides take mu_.
 */
#include "fake_admin.h"

#include <thread>

#include <fmt/format.h>

namespace pexa::testing {

FakeAdmin::FakeAdmin(std::string site, std::string host) : site_(std::move(site)) {
  auto handler = [this](const HttpRequest& req, HttpResponse& res) { Handle(req, res); };
  server_.server().Get("/*path", handler);
  server_.server().Post("/*path", handler);
  server_.Start(host);
}

std::string FakeAdmin::HashOf(const std::string& content) {
  // FNV-1a: any stable text will do, the kiosk compares hashes as opaque text.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("fnv-{:016x}", h);
}

void FakeAdmin::SetCatalogue(std::string version, std::vector<Asset> assets, Json fields) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  for (auto& a : assets) {
    // Only an empty hash is filled in, so a test can publish one that does not match the content.
    if (a.hash.empty()) a.hash = HashOf(a.content);
  }
  assets_ = std::move(assets);
  fields_ = std::move(fields);
}

void FakeAdmin::SetVersionReply(std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  version_reply_ = std::move(version);
}

void FakeAdmin::FailPath(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    failing_.erase(path);
  } else {
    failing_[path] = status;
  }
}

void FakeAdmin::CutAsset(const std::string& path, bool cut) {
  std::lock_guard lock(mu_);
  cut_[path] = cut;
}

void FakeAdmin::SetDownloadDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<FakeAdmin::Request> FakeAdmin::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeAdmin::CountRequests(const std::string& prefix) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path.starts_with(prefix) ? 1 : 0;
  return n;
}

void FakeAdmin::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeAdmin::Handle(const HttpRequest& req, HttpResponse& res) {
  std::unique_lock lock(mu_);
  Request logged{req.path(), {}};
  for (const auto& [k, v] : req.raw.headers) logged.headers[k] = v;
  // Logged before any rule is applied, so refused and unknown requests are counted too.
  requests_.push_back(std::move(logged));
  if (auto it = failing_.find(req.path()); it != failing_.end()) {
    res.status = it->second;
    res.set_content("{\"error\":\"refused\"}", "application/json");
    return;
  }
  const std::string manifest_path = "/api/kiosk/manifest/" + site_;
  if (req.path() == manifest_path + "/version") {
    // Only this answer uses version_reply_; the manifest below reports version_, which lets a test
    // make the two disagree.
    ReplyJson(res, 200, Json{{"version", version_reply_.value_or(version_)}, {"assetCount", assets_.size()}});
    return;
  }
  if (req.path() == manifest_path) {
    Json m = fields_;
    m["version"] = version_;
    Json list = Json::array();
    for (const auto& a : assets_) {
      list.push_back(Json{{"path", a.path},
                          {"hash", a.hash},
                          {"size", a.content.size()},
                          {"downloadUrl", server_.BaseURL() + "/files/" + a.path}});
    }
    m["assets"] = list;
    ReplyJson(res, 200, m);
    return;
  }
  if (req.path().starts_with("/files/")) {
    // 7 is the length of "/files/", so "/files/img/a.png" looks for the asset "img/a.png".
    std::string path = req.path().substr(7);
    auto delay = delay_;
    const Asset* found = nullptr;
    for (const auto& a : assets_) {
      // The loop runs to the end, so of two assets with the same path the last one is served.
      if (a.path == path) found = &a;
    }
    if (found == nullptr) {
      res.status = 404;
      return;
    }
    // Copied while the lock is held, because `found` points into assets_, which SetCatalogue may
    // replace once it is released. Unlocking before the sleep keeps a delayed download from
    // holding up other requests and the test.
    std::string content = found->content;
    bool cut = cut_.count(path) && cut_[path];
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!cut) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    // The full size is announced but only half is sent. For 10 bytes the first call, at offset 0,
    // writes 5; the next, at offset 5, returns false and ends the connection.
    res.set_content_provider(content.size(), "application/octet-stream",
                             [content](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= content.size() / 2) return false;  // drop the connection
                               sink.write(content.data(), content.size() / 2);
                               return true;
                             });
    return;
  }
  res.status = 404;
}

}  // namespace pexa::testing
