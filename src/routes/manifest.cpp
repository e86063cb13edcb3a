#include "routes/manifest.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/config.h"
#include "services/manifest.h"

namespace pexa {
namespace {

// Which file the manifest is: a replaced or rewritten file differs in one of these.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The encoded reply of the last manifest file read, so an unchanged file is not decoded and
// encoded again on every request. The file's identity is checked at every request, so a new
// manifest is served at once.
class ManifestReplyCache {
 public:
  std::shared_ptr<const std::string> Get() {
    struct stat st{};
    if (::stat(kManifestPath, &st) == 0) {
      std::lock_guard lock(mu_);
      if (reply_ && IdentityOf(st) == identity_) return reply_;
    }
    // Read through one descriptor, so the identity recorded is the one of the bytes read.
    int fd = ::open(kManifestPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    char buf[65536];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return nullptr;
    auto manifest = ParseManifest(text);
    if (!manifest) return nullptr;
    normalizeManifestAssetPaths(*manifest);
    auto reply = std::make_shared<const std::string>(DumpCompact(ToJson(*manifest)));
    std::lock_guard lock(mu_);
    identity_ = IdentityOf(st);
    reply_ = reply;
    return reply;
  }

 private:
  std::mutex mu_;  // guards identity_ and reply_
  FileIdentity identity_;
  std::shared_ptr<const std::string> reply_;
};

}  // namespace

void SetupManifestRoutes(HttpServer& server) {
  auto cache = std::make_shared<ManifestReplyCache>();
  server.Get("/api/manifest", [cache](const HttpRequest&, HttpResponse& res) {
    auto reply = cache->Get();
    if (!reply) return ReplyError(res, 500, "Failed to read manifest file");
    res.status = 200;
    res.set_content(*reply, "application/json; charset=utf-8");
  });
}

}  // namespace pexa
