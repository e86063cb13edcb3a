// The control interface for tests and demos: catalogue changes, faults, the answer hook, recorded
// requests and what kiosks sent.
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "platform/files.h"
#include "sha256.h"

namespace adminsim {

using pexa::HttpRequest;
using pexa::HttpResponse;
using pexa::OrderedJson;

namespace {

// Longest part of a request body that Record keeps, 65536 bytes. The rest is dropped, so large
// uploads do not pile up in a log that holds thousands of entries.
constexpr size_t kMaxRecordedBody = 64 * 1024;

// Record copies just these headers, and uses the spelling given here as the key in the recorded
// entry. A header the client did not send gets no key at all, which a test can tell apart from an
// empty value.
const char* const kHeadersOfInterest[] = {"X-API-Key",    "X-Kiosk-Address", "X-Kiosk-Version",
                                          "Content-Type", "Content-Length",  "Expect",
                                          "Range",        "User-Agent",      "If-Range"};

// Fields a control request may give for one asset.
struct AssetInput {
  std::string path;
  // An absent value differs from an empty one: empty content still writes an empty file. If
  // several sources are given, CtlPutAsset takes content first, then size, then source_file.
  std::optional<std::string> content, source_file, hash, download_url;
  // Number of bytes to generate. The published size does not come from here but from the file on
  // disk.
  std::optional<std::int64_t> size;
  // The same seed and size give the same bytes, so a test gets a repeatable hash without shipping
  // a large file.
  std::uint64_t seed = 1;
  // False changes the asset list while the catalogue version stays as it was.
  bool bump = true;
};

// Writes `size` pseudo-random bytes from `seed` to `path` through a temporary name, hashing them.
pexa::Result<std::string> WriteGenerated(const std::string& path, std::int64_t size, std::uint64_t seed) {
  // The temporary name sits beside the target, so the rename stays within one file system. The
  // random suffix keeps two writers of the same path apart.
  std::string tmp = path + ".tmp-" + RandomHex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return pexa::PathError("open", tmp, errno);
  Sha256 sha;
  // Starting state of the xorshift generator below. The arithmetic wraps modulo 2^64 and spreads
  // small seeds over the whole word, so seeds 1 and 2 do not start with similar bytes.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
  std::vector<char> buf(1 << 16);
  // A size of zero or less skips the loop, which leaves an empty file and the hash of empty input.
  std::int64_t left = size;
  while (left > 0) {
    // Works in blocks of 65536 bytes, so memory use does not grow with the file: 100000 bytes
    // become one full block and one of 34464.
    size_t n = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Each step yields eight bytes, and the last one copies just what is left: with n = 10, the
      // second step copies two.
      std::memcpy(buf.data() + i, &x, std::min<size_t>(8, n - i));
    }
    sha.Update(buf.data(), n);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped until the
    // block is out.
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close and unlink may overwrite errno before the error is built.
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
  // The rename swaps the finished file in at once, so a reader opens either the old content or the
  // new, not a mixture.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pexa::PathError("rename", tmp, err);
  }
  // The digest was built from the same blocks that were written, so the file need not be read
  // again.
  return sha.HexDigest();
}

}  // namespace

// ---- request recording and faults ----

std::uint64_t Simulator::Record(const std::string& route, const HttpRequest& req) {
  OrderedJson entry;
  // The number is taken and the entry appended under one lock, which keeps requests_ in ascending
  // order of seq.
  std::lock_guard lock(mu_);
  std::uint64_t seq = next_seq_++;
  entry["seq"] = seq;
  entry["time"] = NowUtc();
  entry["route"] = route;
  entry["method"] = req.Method();
  entry["path"] = req.Path();
  entry["target"] = req.raw.target;  // as sent, before decoding
  OrderedJson query = OrderedJson::object();
  // Assigning by key keeps one value for a repeated parameter; the target recorded above still
  // shows them all.
  for (const auto& [k, v] : req.raw.params) query[k] = v;
  entry["query"] = std::move(query);
  OrderedJson headers = OrderedJson::object();
  for (const char* name : kHeadersOfInterest) {
    if (req.raw.HasHeader(name)) headers[name] = req.Header(name);
  }
  entry["headers"] = std::move(headers);
  entry["body"] = req.Body().substr(0, kMaxRecordedBody);
  // Stays 0 until FinishRecord fills it in, so a request still being handled, such as one held
  // back by a delay, is visible as such.
  entry["status"] = 0;
  requests_.push_back(std::move(entry));
  // Drops the oldest entry once the limit of 5000 is passed. Its number is not reused, so a later
  // FinishRecord for it simply finds nothing.
  if (requests_.size() > kMaxRequests) requests_.pop_front();
  return seq;
}

// Second half of Record: stores the final status under the number Record returned. The search runs
// from the newest entry, since a finishing request is usually near the end. An entry already
// trimmed or cleared by a control request is skipped without an error.
void Simulator::FinishRecord(std::uint64_t seq, int status) {
  std::lock_guard lock(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if ((*it)["seq"].get<std::uint64_t>() == seq) {
      (*it)["status"] = status;
      return;
    }
  }
}

// Adds the number of body bytes handed to the connection. File calls this when its content
// provider is released, which may be well after FinishRecord, so the entry has to be looked up
// again by number.
void Simulator::SetRecordBytes(std::uint64_t seq, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if ((*it)["seq"].get<std::uint64_t>() == seq) {
      (*it)["bytesSent"] = bytes;
      return;
    }
  }
}

// Picks the first fault, in the order they were added, that fits both route and path, and uses up
// one of its turns. With times = 2 it applies to two requests and is then removed; with times = 0
// it stays until the faults are cleared. Later matching faults wait until the earlier one is gone.
std::optional<Simulator::Fault> Simulator::TakeFault(const std::string& route, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->route != "*" && it->route != route) continue;
    // An empty path fits any path; otherwise the whole path must be equal, with no prefix or
    // pattern matching.
    if (!it->path.empty() && it->path != path) continue;
    // Copied before the erase below, which would leave a reference dangling, and so that the
    // caller can use it without the lock.
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Installs one hook for one route, or for all routes with "*", replacing the previous one. Passing
// an empty hook switches it off. It has its own mutex, so changing it does not wait for work done
// under mu_.
void Simulator::SetAnswerHook(std::string route, AnswerHook hook) {
  std::lock_guard lock(hook_mu_);
  hook_route_ = std::move(route);
  hook_ = std::move(hook);
}

// Returns the status the hook chose, or nullopt when no hook covers the route, in which case Api
// carries on with faults and the real handler.
std::optional<int> Simulator::AskHook(const std::string& route, const std::string& body) {
  AnswerHook hook;
  {
    std::lock_guard lock(hook_mu_);
    if (!hook_ || (hook_route_ != "*" && hook_route_ != route)) return std::nullopt;
    // The copy keeps the callable alive if SetAnswerHook replaces it while it is still running.
    hook = hook_;
  }
  return hook(body);  // outside the lock: the hook may hold its answer back
}

// Binds a control handler to this object. Unlike Api, it does not record the request, ask the hook
// or take a fault, so a test can inspect and repair the simulator without disturbing what it
// measures. The lambda keeps a bare this, so the simulator must outlive the server's handlers.
void Simulator::Control(pexa::HttpServer& server, const char* method, const char* pattern,
                        void (Simulator::*handler)(const HttpRequest&, HttpResponse&)) {
  server.Handle(method, pattern,
                [this, handler](const HttpRequest& req, HttpResponse& res) { (this->*handler)(req, res); });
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
  // The object replaces the whole manifest, with no merging and no check of its fields, so tests
  // can publish odd catalogues. Code that reads "assets" therefore checks its type first.
  manifest_ = std::move(*body);
  // A reply forced through CtlVersion belongs to the old catalogue and must not hide the new one's
  // version.
  version_reply_.reset();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"success", true}, {"version", VersionReplyLocked()}});
}

// One route with four uses: {"version": "v2"} sets the version, {"reply": "x"} forces what the
// version route answers, {"reply": null} drops that forced answer, and an empty body or object
// moves to a new version.
void Simulator::CtlVersion(const HttpRequest& req, HttpResponse& res) {
  auto body = req.Body().empty() ? std::optional<OrderedJson>(OrderedJson::object()) : ParseBody(req);
  if (!body || !body->is_object()) return BadRequest(res, "body must be an object");
  std::lock_guard lock(mu_);
  bool has_version = body->contains("version") && (*body)["version"].is_string();
  bool has_reply = body->contains("reply");
  if (has_version) {
    manifest_["version"] = (*body)["version"];
    // Runs before the "reply" step, so a request with both keys changes the manifest and still
    // ends with the forced reply in place.
    version_reply_.reset();
  }
  if (has_reply) {
    if ((*body)["reply"].is_string()) {
      version_reply_ = (*body)["reply"].get<std::string>();
    } else {
      version_reply_.reset();
    }
  }
  // A version that is not a string does not count as given, so {"version": 5} alone also ends up
  // here.
  if (!has_version && !has_reply) BumpVersionLocked();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"version", manifest_.value("version", "")}, {"reply", VersionReplyLocked()}});
}

void Simulator::CtlPutAsset(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  // On a mutable JSON object, operator[] adds null for a missing key, so a missing path and one of
  // the wrong type fail the same test.
  if (!body || !body->is_object() || !(*body)["path"].is_string()) return BadRequest(res, "body needs a \"path\"");
  AssetInput in;
  in.path = (*body)["path"].get<std::string>();
  // get throws when a field has the wrong type. Catching it here gives a 400 before any file or
  // manifest entry has been touched.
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
  // The path comes from the request, so it is resolved against the files directory and refused if
  // JoinWithin rejects it.
  auto target = pexa::JoinWithin(FilesDir(), in.path);
  if (!target) return BadRequest(res, target.error().message);
  // WriteFileQuick makes parent directories itself, but WriteGenerated and copy_file need them to
  // exist.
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
    // Hashes the copy rather than the source, so the manifest describes the bytes that will be
    // served.
    hash = ec ? pexa::Fail("copy " + *in.source_file + ": " + ec.message()) : Sha256File(*target);
  } else {
    return BadRequest(res, "give one of \"content\", \"size\" or \"sourceFile\"");
  }
  if (!hash) return pexa::ReplyError(res, 500, hash.error().message);
  // The size is read back from disk, which gives one rule for all three kinds of source.
  struct stat st{};
  ::stat(target->c_str(), &st);
  // A hash or download URL from the request wins over the computed one. A test can thus publish a
  // hash that does not fit the file and see how a kiosk reacts; the size cannot be overridden this
  // way.
  OrderedJson entry{{"path", in.path},
                    {"hash", in.hash.value_or(*hash)},
                    {"size", static_cast<std::int64_t>(st.st_size)},
                    {"downloadUrl", in.download_url.value_or(DownloadUrl(in.path))}};
  std::lock_guard lock(mu_);
  auto& assets = manifest_["assets"];
  // The list may be absent or of another type after CtlSetManifest, and push_back needs an array.
  if (!assets.is_array()) assets = OrderedJson::array();
  bool replaced = false;
  // Replacing in place keeps the asset's position in the list. If the path occurs more than once,
  // each of those entries is overwritten.
  for (auto& a : assets) {
    if (a.is_object() && a.value("path", "") == in.path) {
      a = entry;
      replaced = true;
    }
  }
  if (!replaced) assets.push_back(entry);
  // The entry and the new version change under the same lock, so a kiosk cannot fetch the new
  // version with the old asset list.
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
  // A missing list becomes null with size 0, so the counts before and after agree and the reply is
  // a 404.
  size_t before = assets.is_array() ? assets.size() : 0;
  if (assets.is_array()) {
    OrderedJson kept = OrderedJson::array();
    for (auto& a : assets) {
      // Moving an item out leaves null behind, which does no harm because the old list is replaced
      // right after the loop, even when nothing matched.
      if (!(a.is_object() && a.value("path", "") == path)) kept.push_back(std::move(a));
    }
    assets = std::move(kept);
  }
  if (assets.size() == before) return pexa::ReplyError(res, 404, "no asset with that path");
  if (!keep_file) {
    // The result of unlink is ignored: an entry whose file is already gone can still be removed.
    if (auto target = pexa::JoinWithin(FilesDir(), path)) ::unlink(target->c_str());
  }
  if (bump) BumpVersionLocked();
  SaveManifestLocked();
  Reply(res, 200, OrderedJson{{"success", true}, {"version", manifest_.value("version", "")}});
}

void Simulator::CtlOrderKiosks(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  // Accepts the bare list or an object wrapping it. The inner value is copied before the wrapper
  // is overwritten.
  if (body && body->is_object() && body->contains("orderKiosks")) body = (*body)["orderKiosks"];
  // JSON null is allowed and stored as null, whereas a body that does not parse gives no value at
  // all and is refused.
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
  // "times" shows the turns left, since TakeFault counts down in place. A replacement body is not
  // listed.
  for (const auto& f : faults_) {
    list.push_back(OrderedJson{{"route", f.route},
                               {"path", f.path},
                               {"status", f.status},
                               {"delayMs", f.delay_ms},
                               {"cutAfter", f.cut_after},
                               {"ignoreRange", f.ignore_range},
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
    // 0 means that no status is forced, so the real handler runs.
    f.status = body->value("status", 0);
    f.delay_ms = body->value("delayMs", 0);
    // -1 stands for no cut, because 0 is a meaningful value: headers, then no body at all.
    f.cut_after = body->value("cutAfter", std::int64_t{-1});
    f.ignore_range = body->value("ignoreRange", false);
    f.body = body->value("body", "");
    f.content_type = body->value("contentType", "");
    f.times = body->value("times", 0);
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  // The route names a fault may use. TakeFault compares them as plain strings, so a misspelt name
  // would be stored and never fire; refusing it here shows the mistake at once. A new kiosk route
  // must be added to this list before faults can be set on it.
  static const char* const kRoutes[] = {"*",        "version",         "manifest",    "files",
                                        "register", "register-status", "heartbeat",   "deregister",
                                        "orders",   "order",           "print-status"};
  if (std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const char* r) { return f.route == r; }) ==
      std::end(kRoutes)) {
    return BadRequest(res, "unknown route " + f.route);
  }
  std::lock_guard lock(mu_);
  // Appended at the end, so faults added earlier are matched first.
  faults_.push_back(std::move(f));
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlResetFaults(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  faults_.clear();
  Reply(res, 200, OrderedJson{{"success", true}});
}

// Lists recorded requests from oldest to newest, limited to one route name when the "route"
// parameter is given.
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
  // The tests rely on their order: the string is read only once it is known to be one, as get
  // would throw here, outside the try block.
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
  // An existing kiosk with this key is replaced as a whole, its heartbeat count and last-seen
  // fields included.
  kiosks_[(*body)["apiKey"].get<std::string>()] = k;
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlRegistrations(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  // Walks the separate key list, so the reply follows its order and not that of the map.
  for (const auto& key : registration_order_) {
    auto& r = registrations_[key];
    // Brings the status up to date first, so an expired request shows as such even if no kiosk
    // polls it. The poll count is not changed.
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
      // Approving twice has no further effect: the second call returns the API key already issued,
      // so the kiosk's credentials stay valid.
      if (it->second.status != "approved") {
        ApproveLocked(it->second, body->value("kioskType", ""), body->value("kioskNumber", 0));
      }
    } else {
      // Any other text is stored as it is. RegisterStatus passes it on, with an empty message if
      // it does not know the word.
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
    // A missing key falls back to the current value, so an empty object changes nothing and just
    // reads the settings.
    approve_after_ = body->value("approveAfter", approve_after_);
    approve_type_ = body->value("approveType", approve_type_);
  } catch (const std::exception& e) {
    return BadRequest(res, std::string("bad field: ") + e.what());
  }
  Reply(res, 200, OrderedJson{{"approveAfter", approve_after_}, {"approveType", approve_type_}});
}

void Simulator::CtlReset(const HttpRequest&, HttpResponse& res) {
  // Held for the whole reset, so no handler that takes mu_ sees part of the old state. next_seq_
  // is left alone, which keeps record numbers unique across resets.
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
  // Puts back the kiosk from the start options, as number 1, so the configured API key works again
  // at once.
  kiosks_[options_.api_key] = Kiosk{1, "order"};
  approve_after_ = options_.approve_after;
  approve_type_ = options_.approve_type;
  // Done last: if it fails, the reply is a 500 but the lists and settings above have already been
  // reset.
  if (auto st = GenerateCatalogueLocked(); !st) return pexa::ReplyError(res, 500, st.error().message);
  Reply(res, 200, OrderedJson{{"success", true}});
}

void Simulator::CtlAddRegistration(const HttpRequest& req, HttpResponse& res) {
  auto body = ParseBody(req);
  if (!body || !body->is_object() || !(*body)["authKey"].is_string() || (*body)["authKey"].get<std::string>().empty()) {
    return BadRequest(res, "body needs a non-empty \"authKey\"");
  }
  std::lock_guard lock(mu_);
  // Lets a test choose the key, for instance one with a "/" in it, where Register makes a random
  // one. The returned key is used from here on, not the requested one.
  std::string key = AddRegistrationLocked((*body)["authKey"].get<std::string>());
  const auto& r = registrations_[key];
  Reply(res, 200, OrderedJson{{"authKey", key}, {"friendlyName", r.friendly_name}, {"expiresAt", r.expires_at}});
}

void Simulator::CtlHeartbeats(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  // Heartbeat trims this log to kMaxRequests, so a long run shows the latest 5000.
  Reply(res, 200, OrderedJson{{"heartbeats", heartbeat_log_}});
}

void Simulator::CtlDeregistrations(const HttpRequest&, HttpResponse& res) {
  std::lock_guard lock(mu_);
  // Each entry carries the kiosk number, which can no longer be looked up in kiosks_ once the
  // kiosk is erased.
  Reply(res, 200, OrderedJson{{"deregistrations", deregistrations_}});
}

}  // namespace adminsim
