#include "simulator.h"

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/time.h"
#include "platform/url.h"
#include "sha256.h"

namespace adminsim {

using pexa::HttpRequest;
using pexa::HttpResponse;
using pexa::Json;
using pexa::OrderedJson;

namespace {

constexpr size_t kMaxRequests = 5000;
constexpr size_t kMaxRecordedBody = 64 * 1024;

const char* const kHeadersOfInterest[] = {"X-API-Key", "X-Kiosk-Address", "X-Kiosk-Version", "Content-Type",
                                          "Content-Length", "Expect", "Range", "User-Agent"};

std::string RandomHex(int bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

// Percent-encodes everything but unreserved characters and "/", so a path becomes a URL path.
std::string EncodePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ContentTypeFor(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "mp4") return "video/mp4";
  if (ext == "webm") return "video/webm";
  if (ext == "json") return "application/json";
  if (ext == "ttf") return "font/ttf";
  return "application/octet-stream";
}

std::string NowUtc() { return pexa::FormatUTCSeconds(pexa::Now()); }

// One field of an application/x-www-form-urlencoded body (the operator page's forms); the kiosk's
// server reads form bodies as they are, so nothing has parsed it before.
std::string FormField(const std::string& body, const std::string& name) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == name) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return "";
}

// A strict decimal integer with an optional sign.
std::optional<std::int64_t> ParseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  try {
    return std::stoll(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<OrderedJson> ParseBody(const HttpRequest& req) {
  try {
    return OrderedJson::parse(req.body());
  } catch (...) {
    return std::nullopt;
  }
}

void Reply(HttpResponse& res, int status, const OrderedJson& body) { pexa::ReplyJson(res, status, body); }

void BadRequest(HttpResponse& res, const std::string& message) { pexa::ReplyError(res, 400, message); }

// Replaces a string body by a provider that sends part of it and then fails, so the client gets
// the headers (with the full Content-Length) and a body cut short by a closed connection.
void CutBody(HttpResponse& res, std::int64_t cut_after) {
  if (res.body.empty()) return;
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  size_t limit = std::min<size_t>(static_cast<size_t>(cut_after), body->size() - 1);
  res.set_content_provider(body->size(), type, [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset >= limit) return false;
    size_t n = std::min(length, limit - offset);
    return sink.write(body->data() + offset, n);
  });
}

// Writes a file under a temporary name and renames it into place, so a download never sees half of
// it. No fsync: these are test files, regenerated at every start.
pexa::Status WriteFileQuick(const std::string& path, std::string_view data) {
  if (auto st = pexa::MakeDirs(path.substr(0, path.rfind('/'))); !st) return st;
  std::string tmp = path + ".tmp-" + RandomHex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return pexa::PathError("open", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return pexa::PathError("write", tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pexa::PathError("rename", tmp, err);
  }
  return pexa::Ok();
}

// Fields a control request may give for one asset.
struct AssetInput {
  std::string path;
  std::optional<std::string> content, source_file, hash, download_url;
  std::optional<std::int64_t> size;
  std::uint64_t seed = 1;
  bool bump = true;
};

// Writes `size` pseudo-random bytes from `seed` to `path` through a temporary name, hashing them.
pexa::Result<std::string> WriteGenerated(const std::string& path, std::int64_t size, std::uint64_t seed) {
  std::string tmp = path + ".tmp-" + RandomHex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return pexa::PathError("open", tmp, errno);
  Sha256 sha;
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
  std::vector<char> buf(1 << 16);
  std::int64_t left = size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + i, &x, std::min<size_t>(8, n - i));
    }
    sha.Update(buf.data(), n);
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return pexa::PathError("write", tmp, err);
      }
      off += static_cast<size_t>(w);
    }
    left -= static_cast<std::int64_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pexa::PathError("rename", tmp, err);
  }
  return sha.HexDigest();
}

}  // namespace

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)), approve_after_(options_.approve_after), approve_type_(options_.approve_type) {
  options_.demo.site = options_.site;
}

std::string Simulator::FilesDir() const { return pexa::JoinPath(options_.data_dir, "files"); }

std::string Simulator::DownloadUrl(const std::string& path) const { return base_url_ + "/files/" + EncodePath(path); }

pexa::Status Simulator::Init(const std::string& base_url) {
  base_url_ = options_.public_url.empty() ? base_url : options_.public_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  std::lock_guard lock(mu_);
  kiosks_.clear();
  kiosks_[options_.api_key] = Kiosk{1, "order"};
  return GenerateCatalogueLocked();
}

pexa::Status Simulator::GenerateCatalogueLocked() {
  if (!demo_ && !options_.demo_catalogue) demo_ = DemoCatalogue{OrderedJson{{"version", "1"}}, {}};
  if (!demo_) {
    auto demo = GenerateDemoCatalogue(options_.demo);
    if (!demo) return pexa::Wrap("failed to generate the demo catalogue", demo.error());
    demo_ = std::move(*demo);
    demo_hashes_.clear();
    for (const auto& f : demo_->files) demo_hashes_.push_back(Sha256Hex(f.data));
  }
  std::error_code ec;
  std::filesystem::remove_all(FilesDir(), ec);
  OrderedJson assets = OrderedJson::array();
  for (size_t i = 0; i < demo_->files.size(); ++i) {
    const auto& f = demo_->files[i];
    auto target = pexa::JoinWithin(FilesDir(), f.path);
    if (!target) return std::unexpected(target.error());
    if (auto st = WriteFileQuick(*target, f.data); !st) return st;
    assets.push_back(OrderedJson{{"path", f.path},
                                 {"hash", demo_hashes_[i]},
                                 {"size", static_cast<std::int64_t>(f.data.size())},
                                 {"downloadUrl", DownloadUrl(f.path)}});
  }
  manifest_ = demo_->manifest;
  manifest_["assets"] = std::move(assets);
  OrderedJson kiosks = OrderedJson::array();
  for (const auto& [number, address] : options_.order_kiosks) {
    kiosks.push_back(OrderedJson{{"kioskNumber", number}, {"address", address}});
  }
  manifest_["orderKiosks"] = std::move(kiosks);
  version_counter_ = 1;
  version_reply_.reset();
  SaveManifestLocked();
  return pexa::Ok();
}

void Simulator::SaveManifestLocked() {
  // A copy for people looking at the data directory; the served manifest lives in memory.
  (void)WriteFileQuick(pexa::JoinPath(options_.data_dir, "manifest.json"), pexa::DumpPretty(manifest_));
}

void Simulator::BumpVersionLocked() {
  // The next integer after the current version when it is one, else after the last bump.
  auto it = manifest_.find("version");
  if (it != manifest_.end() && it->is_string()) {
    if (auto n = ParseInt(it->get<std::string>()); n && *n >= version_counter_) version_counter_ = *n;
  }
  ++version_counter_;
  manifest_["version"] = std::to_string(version_counter_);
  version_reply_.reset();
}

std::string Simulator::VersionReplyLocked() const {
  if (version_reply_) return *version_reply_;
  auto it = manifest_.find("version");
  return it != manifest_.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- request recording and faults ----

std::uint64_t Simulator::Record(const std::string& route, const HttpRequest& req) {
  OrderedJson entry;
  std::lock_guard lock(mu_);
  std::uint64_t seq = next_seq_++;
  entry["seq"] = seq;
  entry["time"] = NowUtc();
  entry["route"] = route;
  entry["method"] = req.method();
  entry["path"] = req.path();
  entry["target"] = req.raw.target;  // as sent, before decoding
  OrderedJson query = OrderedJson::object();
  for (const auto& [k, v] : req.raw.params) query[k] = v;
  entry["query"] = std::move(query);
  OrderedJson headers = OrderedJson::object();
  for (const char* name : kHeadersOfInterest) {
    if (req.raw.has_header(name)) headers[name] = req.Header(name);
  }
  entry["headers"] = std::move(headers);
  entry["body"] = req.body().substr(0, kMaxRecordedBody);
  entry["status"] = 0;
  requests_.push_back(std::move(entry));
  if (requests_.size() > kMaxRequests) requests_.pop_front();
  return seq;
}

void Simulator::FinishRecord(std::uint64_t seq, int status) {
  std::lock_guard lock(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if ((*it)["seq"].get<std::uint64_t>() == seq) {
      (*it)["status"] = status;
      return;
    }
  }
}

std::optional<Simulator::Fault> Simulator::TakeFault(const std::string& route, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->route != "*" && it->route != route) continue;
    if (!it->path.empty() && it->path != path) continue;
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void Simulator::Api(pexa::HttpServer& server, const char* method, const char* pattern, const char* route,
                    bool needs_key, Handler handler) {
  std::string name = route;
  server.Handle(method, pattern, [this, name, needs_key, handler](const HttpRequest& req, HttpResponse& res) {
    std::uint64_t seq = Record(name, req);
    if (auto status = AskHook(name, req.body())) {
      pexa::ReplyJson(res, *status, Json{{"success", *status >= 200 && *status < 300}});
      FinishRecord(seq, res.status);
      return;
    }
    auto fault = TakeFault(name, req.path());
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    Call call{req, res, std::nullopt, fault ? fault->cut_after : -1};
    if (fault && fault->status > 0) {
      res.status = fault->status;
      if (!fault->body.empty()) {
        res.set_content(fault->body, fault->content_type.empty() ? "application/json" : fault->content_type);
      } else {
        pexa::ReplyJson(res, fault->status, Json{{"error", "injected fault"}});
      }
    } else {
      bool allowed = true;
      if (needs_key) {
        std::string key = req.Header("X-API-Key");
        std::lock_guard lock(mu_);
        auto it = kiosks_.find(key);
        if (key.empty() || it == kiosks_.end()) {
          allowed = false;
        } else {
          call.kiosk = it->second;
        }
      }
      if (allowed) {
        (this->*handler)(call);
        // A fault without a status but with a body: handled as usual, answered with that body.
        if (fault && !fault->body.empty()) {
          res.set_content(fault->body, fault->content_type.empty() ? "application/json" : fault->content_type);
        }
      } else {
        pexa::ReplyError(res, 401, "invalid API key");
      }
    }
    if (call.cut_after >= 0 && !call.cut_done) CutBody(res, call.cut_after);
    FinishRecord(seq, res.status);
  });
}

void Simulator::SetAnswerHook(std::string route, AnswerHook hook) {
  std::lock_guard lock(hook_mu_);
  hook_route_ = std::move(route);
  hook_ = std::move(hook);
}

std::optional<int> Simulator::AskHook(const std::string& route, const std::string& body) {
  AnswerHook hook;
  {
    std::lock_guard lock(hook_mu_);
    if (!hook_ || (hook_route_ != "*" && hook_route_ != route)) return std::nullopt;
    hook = hook_;
  }
  return hook(body);  // outside the lock: the hook may hold its answer back
}

void Simulator::Control(pexa::HttpServer& server, const char* method, const char* pattern,
                        void (Simulator::*handler)(const HttpRequest&, HttpResponse&)) {
  server.Handle(method, pattern, [this, handler](const HttpRequest& req, HttpResponse& res) { (this->*handler)(req, res); });
}

void Simulator::RegisterRoutes(pexa::HttpServer& server) {
  Api(server, "GET", "/api/kiosk/manifest/:site/version", "version", true, &Simulator::Version);
  Api(server, "GET", "/api/kiosk/manifest/:site", "manifest", true, &Simulator::Manifest);
  Api(server, "GET", "/files/*path", "files", false, &Simulator::File);
  Api(server, "POST", "/api/kiosk/register", "register", false, &Simulator::Register);
  Api(server, "GET", "/api/kiosk/register/:authKey/status", "register-status", false, &Simulator::RegisterStatus);
  Api(server, "POST", "/api/kiosk/heartbeat", "heartbeat", true, &Simulator::Heartbeat);
  Api(server, "POST", "/api/kiosk/deregister", "deregister", true, &Simulator::Deregister);
  Api(server, "POST", "/api/kiosk/orders", "orders", true, &Simulator::Orders);
  Api(server, "GET", "/api/kiosk/orders/:kiosk/:order", "order", true, &Simulator::Order);
  Api(server, "POST", "/api/kiosk/orders/print-status", "print-status", true, &Simulator::PrintStatus);

  Control(server, "GET", "/control/health", &Simulator::CtlHealth);
  Control(server, "GET", "/control/manifest", &Simulator::CtlGetManifest);
  Control(server, "POST", "/control/manifest", &Simulator::CtlSetManifest);
  Control(server, "POST", "/control/version", &Simulator::CtlVersion);
  Control(server, "POST", "/control/assets", &Simulator::CtlPutAsset);
  Control(server, "POST", "/control/assets/remove", &Simulator::CtlRemoveAsset);
  Control(server, "POST", "/control/order-kiosks", &Simulator::CtlOrderKiosks);
  Control(server, "GET", "/control/faults", &Simulator::CtlGetFaults);
  Control(server, "POST", "/control/faults", &Simulator::CtlAddFault);
  Control(server, "POST", "/control/faults/reset", &Simulator::CtlResetFaults);
  Control(server, "GET", "/control/requests", &Simulator::CtlRequests);
  Control(server, "POST", "/control/requests/clear", &Simulator::CtlClearRequests);
  Control(server, "GET", "/control/orders", &Simulator::CtlOrders);
  Control(server, "GET", "/control/print-statuses", &Simulator::CtlPrintStatuses);
  Control(server, "GET", "/control/kiosks", &Simulator::CtlKiosks);
  Control(server, "POST", "/control/kiosks", &Simulator::CtlAddKiosk);
  Control(server, "GET", "/control/registrations", &Simulator::CtlRegistrations);
  Control(server, "POST", "/control/registrations/:authKey", &Simulator::CtlSetRegistration);
  Control(server, "POST", "/control/settings", &Simulator::CtlSettings);
  Control(server, "POST", "/control/reset", &Simulator::CtlReset);
  // Fleet: a key with an encoded "/" decodes into more segments; the handler reads the raw target.
  Api(server, "GET", "/api/kiosk/register/*rest", "register-status", false, &Simulator::RegisterStatus);
  Control(server, "POST", "/control/registrations", &Simulator::CtlAddRegistration);
  Control(server, "GET", "/control/heartbeats", &Simulator::CtlHeartbeats);
  Control(server, "GET", "/control/deregistrations", &Simulator::CtlDeregistrations);
  Control(server, "GET", "/admin", &Simulator::AdminPage);
  Control(server, "POST", "/admin/registrations/:authKey/:decision", &Simulator::AdminDecide);
}

// ---- kiosk-facing routes ----

void Simulator::Version(Call& c) {
  if (c.req.Param("site") != options_.site) return pexa::ReplyError(c.res, 404, "site not found");
  std::lock_guard lock(mu_);
  auto assets = manifest_.find("assets");
  size_t count = assets != manifest_.end() && assets->is_array() ? assets->size() : 0;
  Reply(c.res, 200, OrderedJson{{"version", VersionReplyLocked()}, {"assetCount", count}});
}

void Simulator::Manifest(Call& c) {
  if (c.req.Param("site") != options_.site) return pexa::ReplyError(c.res, 404, "site not found");
  std::lock_guard lock(mu_);
  Reply(c.res, 200, manifest_);
}

void Simulator::File(Call& c) {
  auto path = pexa::JoinWithin(FilesDir(), c.req.Param("path"));
  if (!path) {
    c.res.status = 403;
    return;
  }
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    c.res.status = 404;
    c.res.set_content("404 file not found", "text/plain");
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // With a cut, the body stops after that many bytes (one short of the whole at most).
  size_t limit = size;
  if (c.cut_after >= 0 && size > 0) limit = std::min<size_t>(static_cast<size_t>(c.cut_after), size - 1);
  c.cut_done = true;
  c.res.status = 200;
  c.res.set_content_provider(
      size, ContentTypeFor(*path),
      [fd, limit, buf = std::make_shared<std::vector<char>>(1 << 18)](size_t offset, size_t length,
                                                                    httplib::DataSink& sink) {
        if (offset >= limit) return false;
        size_t want = std::min({length, buf->size(), limit - offset});
        ssize_t n = ::pread(fd, buf->data(), want, static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buf->data(), static_cast<size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

void Simulator::Register(Call& c) {
  std::lock_guard lock(mu_);
  std::string auth_key = AddRegistrationLocked(RandomHex(16));
  const Registration& reg = registrations_[auth_key];
  Reply(c.res, 201, OrderedJson{{"authKey", auth_key}, {"friendlyName", reg.friendly_name}, {"expiresAt", reg.expires_at}});
}

std::string Simulator::AddRegistrationLocked(std::string auth_key) {
  Registration reg;
  std::string tag = RandomHex(2);
  for (auto& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  reg.friendly_name = "Demo Kiosk " + tag;
  reg.expires = std::chrono::system_clock::now() + std::chrono::seconds(options_.expire_after_s);
  reg.expires_at = pexa::FormatUTCSeconds(pexa::InUTC(reg.expires));
  if (!registrations_.contains(auth_key)) registration_order_.push_back(auth_key);
  registrations_[auth_key] = reg;
  return auth_key;
}

void Simulator::ExpireLocked(Registration& reg) {
  if (reg.status == "pending" && std::chrono::system_clock::now() >= reg.expires) reg.status = "expired";
}

void Simulator::ApproveLocked(Registration& reg, std::string kiosk_type, int kiosk_number) {
  if (kiosk_number <= 0) {
    kiosk_number = 1;
    for (const auto& [key, kiosk] : kiosks_) kiosk_number = std::max(kiosk_number, kiosk.number + 1);
  }
  reg.status = "approved";
  reg.api_key = "sim-" + RandomHex(12);
  reg.kiosk_type = kiosk_type.empty() ? approve_type_ : std::move(kiosk_type);
  reg.kiosk_number = kiosk_number;
  kiosks_[reg.api_key] = Kiosk{reg.kiosk_number, reg.kiosk_type};
}

void Simulator::RegisterStatus(Call& c) {
  // The key is taken from the request as sent, so a key holding an encoded "/" is one segment.
  const std::string prefix = "/api/kiosk/register/";
  std::string target = c.req.raw.target.substr(0, c.req.raw.target.find('?'));
  std::string auth_key = c.req.Param("authKey");
  if (target.starts_with(prefix) && target.ends_with("/status")) {
    std::string segment = target.substr(prefix.size(), target.size() - prefix.size() - 7);
    if (segment.find('/') != std::string::npos) return pexa::ReplyError(c.res, 404, "registration not found");
    auth_key = httplib::detail::decode_url(segment, false);
  }
  std::lock_guard lock(mu_);
  auto it = registrations_.find(auth_key);
  if (it == registrations_.end()) return pexa::ReplyError(c.res, 404, "registration not found");
  Registration& reg = it->second;
  ++reg.polls;
  ExpireLocked(reg);
  if (reg.status == "pending" && approve_after_ > 0 && reg.polls >= approve_after_) ApproveLocked(reg, "", 0);
  if (reg.status == "approved") {
    return Reply(c.res, 200,
                 OrderedJson{{"status", "approved"},
                             {"apiKey", reg.api_key},
                             {"siteId", options_.site},
                             {"kioskType", reg.kiosk_type},
                             {"kioskNumber", reg.kiosk_number},
                             {"message", "Kiosk approved"}});
  }
  std::string message = reg.status == "pending"    ? "Waiting for an operator to approve this kiosk"
                        : reg.status == "rejected" ? "Registration rejected by an operator"
                        : reg.status == "expired"  ? "Registration request expired"
                                                   : "";
  Reply(c.res, 200, OrderedJson{{"status", reg.status}, {"message", message}});
}

void Simulator::Heartbeat(Call& c) {
  std::lock_guard lock(mu_);
  auto it = kiosks_.find(c.req.Header("X-API-Key"));
  if (it != kiosks_.end()) {
    ++it->second.heartbeats;
    it->second.last_heartbeat = NowUtc();
    it->second.last_version = c.req.Header("X-Kiosk-Version");
    it->second.last_address = c.req.Header("X-Kiosk-Address");
    heartbeat_log_.push_back(OrderedJson{{"time", it->second.last_heartbeat},
                                         {"apiKey", it->first},
                                         {"kioskNumber", it->second.number},
                                         {"version", it->second.last_version},
                                         {"address", it->second.last_address}});
    if (heartbeat_log_.size() > kMaxRequests) heartbeat_log_.erase(heartbeat_log_.begin());
  }
  Reply(c.res, 200, OrderedJson{{"status", "ok"}});
}

void Simulator::Deregister(Call& c) {
  std::lock_guard lock(mu_);
  auto it = kiosks_.find(c.req.Header("X-API-Key"));
  if (it != kiosks_.end()) {
    deregistrations_.push_back(OrderedJson{{"time", NowUtc()}, {"apiKey", it->first}, {"kioskNumber", it->second.number}});
  }
  kiosks_.erase(c.req.Header("X-API-Key"));
  Reply(c.res, 200, OrderedJson{{"success", true}});
}

void Simulator::Orders(Call& c) {
  auto body = ParseBody(c.req);
  if (!body || !body->is_object() || !body->contains("orders") || !(*body)["orders"].is_array()) {
    return BadRequest(c.res, "body must be an object with an \"orders\" array");
  }
  // Check every item before storing any, so a bad batch stores nothing.
  std::vector<OrderedJson> records;
  for (const auto& item : (*body)["orders"]) {
    auto field = [&](const char* key) { return item.is_object() && item.contains(key) ? item[key] : OrderedJson(); };
    OrderedJson id = field("kioskOrderId"), product = field("productId"), lines = field("customizedText"),
                name = field("customerName"), created = field("createdAt");
    bool lines_ok = lines.is_null() || (lines.is_array() && std::all_of(lines.begin(), lines.end(),
                                                                          [](const OrderedJson& l) { return l.is_string(); }));
    if (!item.is_object() || !id.is_number_integer() || !product.is_string() || !lines_ok ||
        !(name.is_null() || name.is_string()) || !created.is_string()) {
      return BadRequest(c.res, "invalid order: " + item.dump());
    }
    records.push_back(OrderedJson{{"kioskOrderId", id.get<std::int64_t>()},
                                  {"productId", product},
                                  {"customizedText", lines},
                                  {"customerName", name},
                                  {"createdAt", created}});
  }
  std::lock_guard lock(mu_);
  int received = 0, duplicates = 0;
  int kiosk_number = c.kiosk->number;
  for (auto& record : records) {
    auto key = std::make_tuple(options_.site, kiosk_number, record["kioskOrderId"].get<std::int64_t>());
    if (orders_.contains(key)) {
      ++duplicates;
      continue;
    }
    ++received;
    OrderedJson logged{{"siteId", options_.site}, {"kioskNumber", kiosk_number}, {"receivedAt", NowUtc()}};
    for (auto& [k, v] : record.items()) logged[k] = v;
    order_log_.push_back(std::move(logged));
    orders_[key] = std::move(record);
  }
  ++order_batches_;
  order_duplicates_ += duplicates;
  Reply(c.res, 200, OrderedJson{{"received", received}, {"duplicates", duplicates}});
}

void Simulator::Order(Call& c) {
  auto kiosk = ParseInt(c.req.Param("kiosk"));
  auto order = ParseInt(c.req.Param("order"));
  if (!kiosk || !order) return BadRequest(c.res, "kiosk number and order ID must be integers");
  std::lock_guard lock(mu_);
  auto it = orders_.find(std::make_tuple(options_.site, static_cast<int>(*kiosk), *order));
  if (it == orders_.end()) return pexa::ReplyError(c.res, 404, "order not found");
  Reply(c.res, 200, it->second);
}

void Simulator::PrintStatus(Call& c) {
  auto body = ParseBody(c.req);
  if (!body || !body->is_object() || !(*body)["kioskNumber"].is_number_integer() ||
      !(*body)["kioskOrderId"].is_number_integer() || !(*body)["printedAt"].is_string()) {
    return BadRequest(c.res, "body must be a print status with kioskNumber, kioskOrderId and printedAt");
  }
  std::lock_guard lock(mu_);
  print_statuses_.push_back(OrderedJson{{"siteId", options_.site},
                                        {"reportedBy", c.kiosk->number},
                                        {"kioskNumber", (*body)["kioskNumber"]},
                                        {"kioskOrderId", (*body)["kioskOrderId"]},
                                        {"printedAt", (*body)["printedAt"]},
                                        {"receivedAt", NowUtc()}});
  Reply(c.res, 200, OrderedJson{{"success", true}});
}

// ---- control routes ----

void Simulator::CtlHealth(const HttpRequest&, HttpResponse& res) {
  Reply(res, 200, OrderedJson{{"status", "ok"}, {"site", options_.site}, {"baseUrl", base_url_}});
}

void Simulator::CtlGetManifest(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  Reply(res, 200, manifest_);
}

void Simulator::CtlSetManifest(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object()) return BadRequest(res, "body must be a manifest object");
  std::lock_guard lock(mu_);
  manifest_ = std::move(*body);
  version_reply_.reset();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"success", true}, {"version", VersionReplyLocked()}});
}

void Simulator::CtlVersion(const HttpRequest& req, HttpResponse& res) {
  auto body = req.body().empty() ? std::optional<OrderedJson>(OrderedJson::object()) : ParseBody(req);
  if (!body || !body->is_object()) return BadRequest(res, "body must be an object");
  std::lock_guard lock(mu_);
  bool has_version = body->contains("version") && (*body)["version"].is_string();
  bool has_reply = body->contains("reply");
  if (has_version) {
    manifest_["version"] = (*body)["version"];
    version_reply_.reset();
  }
  if (has_reply) {
    if ((*body)["reply"].is_string()) {
      version_reply_ = (*body)["reply"].get<std::string>();
    } else {
      version_reply_.reset();
    }
  }
  if (!has_version && !has_reply) BumpVersionLocked();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"version", manifest_.value("version", "")}, {"reply", VersionReplyLocked()}});
}

void Simulator::CtlPutAsset(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["path"].is_string()) return BadRequest(res, "body needs a \"path\"");
  AssetInput in;
  in.path = (*body)["path"].get<std::string>();
  try {
    if (body->contains("content")) in.content = (*body)["content"].get<std::string>();
    if (body->contains("sourceFile")) in.source_file = (*body)["sourceFile"].get<std::string>();
    if (body->contains("hash")) in.hash = (*body)["hash"].get<std::string>();
    if (body->contains("downloadUrl")) in.download_url = (*body)["downloadUrl"].get<std::string>();
    if (body->contains("size")) in.size = (*body)["size"].get<std::int64_t>();
    if (body->contains("seed")) in.seed = (*body)["seed"].get<std::uint64_t>();
    if (body->contains("bump")) in.bump = (*body)["bump"].get<bool>();
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  auto target = pexa::JoinWithin(FilesDir(), in.path);
  if (!target) return BadRequest(res, target.error().message);
  if (auto st = pexa::MakeDirs(target->substr(0, target->rfind('/'))); !st) {
    return pexa::ReplyError(res, 500, st.error().message);
  }
  // Write the file outside the lock: generated assets can be large.
  pexa::Result<std::string> hash = pexa::Fail("no content");
  if (in.content) {
    auto st = WriteFileQuick(*target, *in.content);
    hash = st ? pexa::Result<std::string>(Sha256Hex(*in.content)) : std::unexpected(st.error());
  } else if (in.size) {
    hash = WriteGenerated(*target, *in.size, in.seed);
  } else if (in.source_file) {
    std::error_code ec;
    std::filesystem::copy_file(*in.source_file, *target, std::filesystem::copy_options::overwrite_existing, ec);
    hash = ec ? pexa::Fail("copy " + *in.source_file + ": " + ec.message()) : Sha256File(*target);
  } else {
    return BadRequest(res, "give one of \"content\", \"size\" or \"sourceFile\"");
  }
  if (!hash) return pexa::ReplyError(res, 500, hash.error().message);
  struct stat st{};
  ::stat(target->c_str(), &st);
  OrderedJson entry{{"path", in.path},
                    {"hash", in.hash.value_or(*hash)},
                    {"size", static_cast<std::int64_t>(st.st_size)},
                    {"downloadUrl", in.download_url.value_or(DownloadUrl(in.path))}};
  std::lock_guard lock(mu_);
  auto& assets = manifest_["assets"];
  if (!assets.is_array()) assets = OrderedJson::array();
  bool replaced = false;
  for (auto& a : assets) {
    if (a.is_object() && a.value("path", "") == in.path) {
      a = entry;
      replaced = true;
    }
  }
  if (!replaced) assets.push_back(entry);
  if (in.bump) BumpVersionLocked();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"asset", entry}, {"version", manifest_.value("version", "")}});
}

void Simulator::CtlRemoveAsset(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["path"].is_string()) return BadRequest(res, "body needs a \"path\"");
  std::string path = (*body)["path"].get<std::string>();
  bool bump = body->value("bump", true);
  bool keep_file = body->value("keepFile", false);
  std::lock_guard lock(mu_);
  auto& assets = manifest_["assets"];
  size_t before = assets.is_array() ? assets.size() : 0;
  if (assets.is_array()) {
    OrderedJson kept = OrderedJson::array();
    for (auto& a : assets) {
      if (!(a.is_object() && a.value("path", "") == path)) kept.push_back(std::move(a));
    }
    assets = std::move(kept);
  }
  if (assets.size() == before) return pexa::ReplyError(res, 404, "no asset with that path");
  if (!keep_file) {
    if (auto target = pexa::JoinWithin(FilesDir(), path)) ::unlink(target->c_str());
  }
  if (bump) BumpVersionLocked();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"success", true}, {"version", manifest_.value("version", "")}});
}

void Simulator::CtlOrderKiosks(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (body && body->is_object() && body->contains("orderKiosks")) body = (*body)["orderKiosks"];
  if (!body || !(body->is_array() || body->is_null())) return BadRequest(res, "body must be a list of order kiosks");
  std::lock_guard lock(mu_);
  // The list changes without a new catalogue version, as the order-kiosk refresh expects.
  manifest_["orderKiosks"] = std::move(*body);
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlGetFaults(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& f : faults_) {
    list.push_back(OrderedJson{{"route", f.route},
                               {"path", f.path},
                               {"status", f.status},
                               {"delayMs", f.delay_ms},
                               {"cutAfter", f.cut_after},
                               {"times", f.times}});
  }
  Reply(res, 200, OrderedJson{{"faults", list}});
}

void Simulator::CtlAddFault(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["route"].is_string()) return BadRequest(res, "body needs a \"route\"");
  Fault f;
  try {
    f.route = (*body)["route"].get<std::string>();
    f.path = body->value("path", "");
    f.status = body->value("status", 0);
    f.delay_ms = body->value("delayMs", 0);
    f.cut_after = body->value("cutAfter", std::int64_t{-1});
    f.body = body->value("body", "");
    f.content_type = body->value("contentType", "");
    f.times = body->value("times", 0);
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  static const char* const kRoutes[] = {"*",         "version",    "manifest", "files", "register", "register-status",
                                        "heartbeat", "deregister", "orders",   "order", "print-status"};
  if (std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const char* r) { return f.route == r; }) ==
      std::end(kRoutes)) {
    return BadRequest(res, "unknown route " + f.route);
  }
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlResetFaults(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  faults_.clear();
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlRequests(const HttpRequest& req, HttpResponse& res) {
  std::string route = req.Query("route");
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& r : requests_) {
    if (route.empty() || r["route"] == route) list.push_back(r);
  }
  Reply(res, 200, OrderedJson{{"requests", list}});
}

void Simulator::CtlClearRequests(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  requests_.clear();
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlOrders(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  Reply(res, 200, OrderedJson{{"orders", order_log_}, {"batches", order_batches_}, {"duplicates", order_duplicates_}});
}

void Simulator::CtlPrintStatuses(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  Reply(res, 200, OrderedJson{{"printStatuses", print_statuses_}});
}

void Simulator::CtlKiosks(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& [key, k] : kiosks_) {
    list.push_back(OrderedJson{{"apiKey", key},
                               {"kioskNumber", k.number},
                               {"kioskType", k.type},
                               {"heartbeats", k.heartbeats},
                               {"lastHeartbeat", k.last_heartbeat},
                               {"lastVersion", k.last_version},
                               {"lastAddress", k.last_address}});
  }
  Reply(res, 200, OrderedJson{{"kiosks", list}});
}

void Simulator::CtlAddKiosk(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["apiKey"].is_string() || (*body)["apiKey"].get<std::string>().empty()) {
    return BadRequest(res, "body needs a non-empty \"apiKey\"");
  }
  Kiosk k;
  try {
    k.number = body->value("kioskNumber", 0);
    k.type = body->value("kioskType", "order");
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  std::lock_guard lock(mu_);
  kiosks_[(*body)["apiKey"].get<std::string>()] = k;
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlRegistrations(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& key : registration_order_) {
    auto& r = registrations_[key];
    ExpireLocked(r);
    list.push_back(OrderedJson{{"authKey", key},
                               {"friendlyName", r.friendly_name},
                               {"expiresAt", r.expires_at},
                               {"status", r.status},
                               {"polls", r.polls},
                               {"apiKey", r.api_key},
                               {"kioskType", r.kiosk_type},
                               {"kioskNumber", r.kiosk_number}});
  }
  Reply(res, 200, OrderedJson{{"registrations", list}});
}

void Simulator::CtlSetRegistration(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["status"].is_string()) return BadRequest(res, "body needs a \"status\"");
  std::string status = (*body)["status"].get<std::string>();
  std::lock_guard lock(mu_);
  auto it = registrations_.find(req.Param("authKey"));
  if (it == registrations_.end()) return pexa::ReplyError(res, 404, "registration not found");
  try {
    if (status == "approved") {
      if (it->second.status != "approved") {
        ApproveLocked(it->second, body->value("kioskType", ""), body->value("kioskNumber", 0));
      }
    } else {
      it->second.status = status;
    }
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  Reply(res, 200, OrderedJson{{"success", true}, {"apiKey", it->second.api_key}});
}

void Simulator::CtlSettings(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object()) return BadRequest(res, "body must be an object");
  std::lock_guard lock(mu_);
  try {
    approve_after_ = body->value("approveAfter", approve_after_);
    approve_type_ = body->value("approveType", approve_type_);
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  Reply(res, 200, OrderedJson{{"approveAfter", approve_after_}, {"approveType", approve_type_}});
}

void Simulator::CtlReset(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  faults_.clear();
  requests_.clear();
  orders_.clear();
  order_log_.clear();
  order_batches_ = order_duplicates_ = 0;
  print_statuses_.clear();
  registrations_.clear();
  registration_order_.clear();
  heartbeat_log_.clear();
  deregistrations_.clear();
  kiosks_.clear();
  kiosks_[options_.api_key] = Kiosk{1, "order"};
  approve_after_ = options_.approve_after;
  approve_type_ = options_.approve_type;
  if (auto st = GenerateCatalogueLocked(); !st) return pexa::ReplyError(res, 500, st.error().message);
  Reply(res, 200, OrderedJson{{"success", true}});
}

// ---- fleet: the operator's pairing page and what kiosks reported ----

namespace {

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Simulator::AdminPage(const HttpRequest&, HttpResponse& res) {
  std::string rows;
  {
    std::lock_guard lock(mu_);
    for (auto it = registration_order_.rbegin(); it != registration_order_.rend(); ++it) {
      auto& r = registrations_[*it];
      ExpireLocked(r);
      std::string action;
      if (r.status == "pending") {
        std::string base = "/admin/registrations/" + HtmlEscape(pexa::EscapePathSegment(*it));
        action = fmt::format(
            "<form method=\"post\" action=\"{0}/approve\">"
            "<select name=\"kioskType\"><option{1}>order</option><option{2}>print</option></select> "
            "<input name=\"kioskNumber\" type=\"number\" min=\"0\" placeholder=\"number (auto)\"> "
            "<button>Approve</button></form>"
            "<form method=\"post\" action=\"{0}/reject\"><button>Reject</button></form>",
            base, approve_type_ == "order" ? " selected" : "", approve_type_ == "print" ? " selected" : "");
      } else if (r.status == "approved") {
        action = fmt::format("{} kiosk {}", HtmlEscape(r.kiosk_type), r.kiosk_number);
      }
      rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", HtmlEscape(r.friendly_name),
                          HtmlEscape(r.expires_at), HtmlEscape(r.status), action);
    }
  }
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Pairing requests</title>"
      "<meta http-equiv=\"refresh\" content=\"5\">"
      "<style>body{font-family:sans-serif;margin:2em}td,th{padding:.4em 1em;text-align:left}"
      "form{display:inline}</style></head><body>\n<h1>Pairing requests</h1>\n"
      "<table><tr><th>Kiosk</th><th>Expires</th><th>Status</th><th></th></tr>\n" +
      (rows.empty() ? std::string("<tr><td colspan=\"4\">No pairing requests yet.</td></tr>\n") : rows) +
      "</table></body></html>\n";
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
}

void Simulator::AdminDecide(const HttpRequest& req, HttpResponse& res) {
  std::string decision = req.Param("decision");
  if (decision != "approve" && decision != "reject") return pexa::ReplyError(res, 404, "unknown decision");
  std::lock_guard lock(mu_);
  auto it = registrations_.find(req.Param("authKey"));
  if (it == registrations_.end()) return pexa::ReplyError(res, 404, "registration not found");
  ExpireLocked(it->second);
  if (it->second.status == "pending") {
    if (decision == "reject") {
      it->second.status = "rejected";
    } else {
      std::string type = FormField(req.raw.body, "kioskType");
      if (type.empty()) type = req.Query("kioskType");
      if (type != "order" && type != "print") type = approve_type_;
      std::string number_text = FormField(req.raw.body, "kioskNumber");
      if (number_text.empty()) number_text = req.Query("kioskNumber");
      auto number = ParseInt(number_text);
      ApproveLocked(it->second, type, number && *number > 0 && *number < 1000000 ? static_cast<int>(*number) : 0);
    }
  }
  res.status = 303;
  res.set_header("Location", "/admin");
}

void Simulator::CtlAddRegistration(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["authKey"].is_string() || (*body)["authKey"].get<std::string>().empty()) {
    return BadRequest(res, "body needs a non-empty \"authKey\"");
  }
  std::lock_guard lock(mu_);
  std::string key = AddRegistrationLocked((*body)["authKey"].get<std::string>());
  const auto& r = registrations_[key];
  Reply(res, 200, OrderedJson{{"authKey", key}, {"friendlyName", r.friendly_name}, {"expiresAt", r.expires_at}});
}

void Simulator::CtlHeartbeats(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  Reply(res, 200, OrderedJson{{"heartbeats", heartbeat_log_}});
}

void Simulator::CtlDeregistrations(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  Reply(res, 200, OrderedJson{{"deregistrations", deregistrations_}});
}

}  // namespace adminsim
