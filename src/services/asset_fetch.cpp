#include "services/asset_fetch.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/url.h"
#include "services/config.h"

namespace pexa {

// What the kept bytes of a partial file came with: a later reply must be the same file.
struct PartialMeta {
  std::string path, hash, url, etag, last_modified;
  std::int64_t size = -1;  // the whole file's size as the server stated it
};

namespace {

constexpr std::int64_t kMB = 1000 * 1000;
// The whole-transfer bound of a download: a minute plus the declared size at this rate, far below
// any link the kiosk is meant for, so only a trickle that never ends is cut.
constexpr std::int64_t kSlowestBytesPerSecond = 16 * 1000;

std::string MegabytesText(std::int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB); }

Result<PartialMeta> LoadMeta(const std::string& file) {
  auto text = PEXA_TRY(ReadFile(file));
  auto json = PEXA_TRY(ParseJson(text));
  if (!json.is_object()) return Fail("not an object");
  PartialMeta m;
  m.path = json.value("path", "");
  m.hash = json.value("hash", "");
  m.url = json.value("url", "");
  m.etag = json.value("etag", "");
  m.last_modified = json.value("lastModified", "");
  m.size = json.value("size", std::int64_t{-1});
  return m;
}

Status SaveMeta(const std::string& file, const PartialMeta& m) {
  OrderedJson j{{"path", m.path}, {"hash", m.hash}, {"url", m.url}, {"etag", m.etag}, {"lastModified", m.last_modified},
                {"size", m.size}};
  return WriteFileAtomic(file, DumpPretty(j), 0644);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The whole size a reply states: the total of its Content-Range, else its Content-Length.
std::int64_t StatedSize(const HttpClientResponse& head) {
  auto number = [](std::string_view text) -> std::int64_t {
    if (text.empty() || text.size() > 18) return -1;
    std::int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (head.status == 206) {
    std::string range = head.Header("content-range");
    auto slash = range.rfind('/');
    return slash == std::string::npos ? -1 : number(std::string_view(range).substr(slash + 1));
  }
  return number(head.Header("content-length"));
}

// One name per asset path, without directories.
std::string PartialName(const std::string& path) { return EscapePathSegment(path); }

bool Retryable(int status) { return status >= 500 || status == 408 || status == 429; }

}  // namespace

std::int64_t DefaultDiskReserve(const DiskSpace& space) { return std::min<std::int64_t>(200 * kMB, space.total / 20); }

std::int64_t DiskReserveFromEnv() {
  std::string text = EnvOrEmpty("PEXA_DISK_RESERVE_MB");
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoll(text) * kMB;
}

struct AssetFetcher::Attempt {
  std::string partial, meta_file, target;
  PartialMeta meta;
  bool have_meta = false;
  bool resumable = false;  // the hash can be checked, so kept bytes may be continued
  bool continued = false;  // the file on disk was built by more than one exchange
  bool received = false;   // some byte arrived in one of the attempts
  Error last{"no attempt made"};

  void Discard() {
    ::unlink(partial.c_str());
    ::unlink(meta_file.c_str());
    have_meta = false;
    continued = false;
  }
};

AssetFetcher::AssetFetcher(std::shared_ptr<HttpClient> client, AssetFetchSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
  if (!settings_.sleep) settings_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!settings_.disk_space) settings_.disk_space = GetDiskSpace;
}

std::int64_t AssetFetcher::PartialBytes(const Asset& asset) const {
  std::string base = JoinPath(kPartialDir, PartialName(asset.Path));
  auto meta = LoadMeta(base + ".json");
  if (!meta || meta->path != asset.Path || meta->hash != asset.Hash || meta->url != asset.DownloadUrl) return 0;
  return FileSize(base + ".part");
}

void AssetFetcher::PrunePartials(const std::set<std::pair<std::string, std::string>>& keep) {
  std::error_code ec;
  std::set<std::string> kept_names;
  for (const auto& [path, hash] : keep) kept_names.insert(PartialName(path));
  for (const auto& entry : std::filesystem::directory_iterator(kPartialDir, ec)) {
    std::string name = entry.path().filename();
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    bool wanted = false;
    if (kept_names.count(stem) != 0) {
      auto meta = LoadMeta(JoinPath(kPartialDir, stem + ".json"));
      wanted = meta && keep.count({meta->path, meta->hash}) != 0;
    }
    if (!wanted) std::filesystem::remove(entry.path(), ec);
  }
}

Result<bool> AssetFetcher::FetchOnce(const Asset& asset, Attempt& a,
                                     const std::function<void(std::int64_t)>& progress) {
  std::int64_t have = a.have_meta && a.resumable ? FileSize(a.partial) : 0;
  if (have == 0) a.Discard();
  if (progress) progress(have);

  // Room for what is still to come must be left over the reserve; whatever the server sends, the
  // download stops before it eats into that reserve.
  auto space = settings_.disk_space(kResourcesDir);
  if (!space) return std::unexpected(space.error());
  std::int64_t reserve = settings_.disk_reserve >= 0 ? settings_.disk_reserve : DefaultDiskReserve(*space);
  std::int64_t remaining = std::max<std::int64_t>(asset.Size - have, 0);
  if (space->available - remaining < reserve) {
    Logf("Warning: catalogue file {} skipped: it needs {} more and {} are free, of which {} are kept for orders",
         asset.Path, MegabytesText(remaining), MegabytesText(space->available), MegabytesText(reserve));
    return Failf("not enough free space: {} needed, {} free, {} kept free", MegabytesText(remaining),
                 MegabytesText(space->available), MegabytesText(reserve));
  }

  UniqueFd fd(::open(a.partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd) return Failf("open {}: {}", a.partial, ErrnoText(errno));

  DownloadOptions o;
  o.stall_limit = settings_.stall_limit;
  if (asset.Size > 0) o.ceiling = std::chrono::seconds(60 + remaining / kSlowestBytesPerSecond);
  o.max_bytes = space->available - reserve;
  o.resume_from = have;
  if (have > 0) {
    // A weak ETag cannot vouch for byte ranges; the modification time can, at a second's grain.
    o.validator = !a.meta.etag.empty() && !a.meta.etag.starts_with("W/") ? a.meta.etag : a.meta.last_modified;
  }
  o.on_head = [&](const HttpClientResponse& head) -> Status {
    PartialMeta next{asset.Path,      asset.Hash, asset.DownloadUrl, head.Header("etag"), head.Header("last-modified"),
                     StatedSize(head)};
    if (head.status == 206 &&
        (next.etag != a.meta.etag || next.last_modified != a.meta.last_modified || next.size != a.meta.size)) {
      return Fail("the file changed since its first part arrived", kErrMismatch);
    }
    a.meta = next;
    a.have_meta = true;
    if (a.resumable) return SaveMeta(a.meta_file, a.meta);
    return Ok();
  };
  o.on_progress = [&](std::int64_t bytes) {
    a.received = true;
    if (progress) progress(bytes);
  };
  auto reply = client_->Fetch(asset.DownloadUrl, fd.Get(), o);
  if (::close(fd.Release()) != 0 && reply) return Failf("close {}: {}", a.partial, ErrnoText(errno));

  if (!reply) {
    a.last = reply.error();
    switch (reply.error().code) {
      case 0:  // the link: what arrived is kept for the next attempt
        if (!a.resumable) a.Discard();
        return false;
      case kErrMismatch:  // not the file the kept bytes belong to
        a.Discard();
        return false;
      case kErrTooLarge:
        a.Discard();
        Logf("Warning: catalogue file {} skipped: it grew past the free space left over the {} kept for orders",
             asset.Path, MegabytesText(reserve));
        return std::unexpected(reply.error());
      default:  // the disk refused the bytes: another try cannot help
        a.Discard();
        return std::unexpected(reply.error());
    }
  }
  if (reply->status == 416) {  // the kept part is no prefix of the file any more
    a.Discard();
    a.last = Error{"download failed with status 416"};
    return false;
  }
  if (reply->status != 200 && !reply->resumed) {
    a.last = Error{fmt::format("download failed with status {}", reply->status)};
    if (Retryable(reply->status)) return false;
    return std::unexpected(a.last);
  }
  a.continued = reply->resumed;

  if (IsSha256Hex(asset.Hash)) {
    auto digest = PEXA_TRY(Sha256File(a.partial));
    std::string want = asset.Hash;
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    if (digest != want) {
      bool was_continued = a.continued;
      a.Discard();
      a.last = Error{fmt::format("hash mismatch: got sha256 {}", digest)};
      // A file pieced together may have met a change the validators missed: once more from the start.
      if (was_continued) return false;
      return std::unexpected(a.last);
    }
  }
  if (::rename(a.partial.c_str(), a.target.c_str()) != 0) {
    return Failf("rename {} {}: {}", a.partial, a.target, ErrnoText(errno));
  }
  ::unlink(a.meta_file.c_str());
  return true;
}

Status AssetFetcher::Fetch(const Asset& asset, const std::string& target,
                           const std::function<void(std::int64_t)>& progress) {
  PEXA_TRY(MakeDirs(kPartialDir));
  Attempt a;
  std::string base = JoinPath(kPartialDir, PartialName(asset.Path));
  a.partial = base + ".part";
  a.meta_file = base + ".json";
  a.target = target;
  // Kept bytes are continued only when the finished file can be checked against its hash.
  a.resumable = IsSha256Hex(asset.Hash);
  if (auto meta = LoadMeta(a.meta_file);
      meta && meta->path == asset.Path && meta->hash == asset.Hash && meta->url == asset.DownloadUrl) {
    a.meta = *meta;
    a.have_meta = true;
  } else {
    a.Discard();
  }

  size_t attempts = retries_left_ ? settings_.retry_delays.size() + 1 : 1;
  for (size_t i = 0; i < attempts; ++i) {
    if (i > 0) settings_.sleep(settings_.retry_delays[i - 1]);
    auto done = FetchOnce(asset, a, progress);
    if (!done) return std::unexpected(done.error());
    if (*done) return Ok();
  }
  if (!a.received) retries_left_ = false;
  return std::unexpected(a.last);
}

}  // namespace pexa
