// The kiosk-facing API: what a kiosk asks the admin service, with the faults and the answer hook
// applied in front of each route.
#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "platform/files.h"
#include "platform/static_file.h"
#include "platform/text.h"
#include "platform/url.h"

namespace adminsim {

using pexa::HttpRequest;
using pexa::HttpResponse;
using pexa::Json;
using pexa::OrderedJson;

namespace {

std::string ContentTypeFor(const std::string& path) {
  auto dot = path.rfind('.');
  // Takes what follows the last dot, in lower case below, so "a/b.PNG" counts as png. Without a
  // known extension the file is sent as plain bytes.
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

// Replaces a string body by a provider that sends part of it and then fails, so the client gets
// the headers (with the full Content-Length) and a body cut short by a closed connection.
void CutBody(HttpResponse& res, std::int64_t cut_after) {
  // Nothing can be cut from an empty body, and size() - 1 below would wrap around.
  if (res.body.empty()) return;
  // Shared, because the provider runs after this function has returned and needs the bytes until
  // then.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.HeaderValue("Content-Type");
  // The type is given to the provider instead, so the old header goes to avoid sending it twice.
  res.headers.erase("Content-Type");
  // At least one byte is held back, so the cut is always noticeable: of a 10-byte body, a cut at 4
  // sends 4 bytes and a cut at 50 sends 9.
  size_t limit = std::min<size_t>(static_cast<size_t>(cut_after), body->size() - 1);
  res.SetContentProvider(body->size(), type, [body, limit](size_t offset, size_t length, pexa::DataSink& sink) {
    // Returning false before the announced length is reached makes the server drop the connection.
    if (offset >= limit) return false;
    size_t n = std::min(length, limit - offset);
    return sink.Write(body->data() + offset, n);
  });
}

}  // namespace

// Wraps a kiosk route in a fixed sequence: record the request, ask the hook, take a fault and wait
// out its delay, then either answer with the fault's status or check the API key and run the
// handler. Any cut comes last, followed by the final status in the record. Handlers flagged
// needs_key can rely on call.kiosk being set.
void Simulator::Api(pexa::HttpServer& server, const char* method, const char* pattern, const char* route,
                    bool needs_key, Handler handler) {
  std::string name = route;
  server.Handle(method, pattern, [this, name, needs_key, handler](const HttpRequest& req, HttpResponse& res) {
    std::uint64_t seq = Record(name, req);
    // The hook comes first, so when it answers, no fault turn is used up, no key is checked and
    // the handler has no effect.
    if (auto status = AskHook(name, req.Body())) {
      pexa::ReplyJson(res, *status, Json{{"success", *status >= 200 && *status < 300}});
      FinishRecord(seq, res.status);
      return;
    }
    auto fault = TakeFault(name, req.Path());
    // Waits without holding mu_, so other requests and the control routes go on meanwhile.
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    Call call{req, res, std::nullopt, fault ? fault->cut_after : -1};
    call.seq = seq;
    call.ignore_range = fault && fault->ignore_range;
    // A forced status comes before the key check and replaces the handler, so a failed order
    // upload stores nothing and the kiosk has to send it again.
    if (fault && fault->status > 0) {
      res.status = fault->status;
      if (!fault->body.empty()) {
        res.SetContent(fault->body, fault->content_type.empty() ? "application/json" : fault->content_type);
      } else {
        pexa::ReplyJson(res, fault->status, Json{{"error", "injected fault"}});
      }
    } else {
      bool allowed = true;
      if (needs_key) {
        std::string key = req.Header("X-API-Key");
        // Released at the end of this block, before the handler runs, because handlers lock mu_
        // themselves and a second lock on the same thread would hang.
        std::lock_guard lock(mu_);
        auto it = kiosks_.find(key);
        if (key.empty() || it == kiosks_.end()) {
          allowed = false;
        } else {
          // A copy, so the handler can use it after the lock is gone, even if the kiosk is
          // deregistered meanwhile.
          call.kiosk = it->second;
        }
      }
      if (allowed) {
        (this->*handler)(call);
        // A fault without a status but with a body: handled as usual, answered with that body.
        if (fault && !fault->body.empty()) {
          // Status and side effects stay those of the handler: an order is stored, yet the kiosk
          // reads the replaced body.
          res.SetContent(fault->body, fault->content_type.empty() ? "application/json" : fault->content_type);
        }
      } else {
        pexa::ReplyError(res, 401, "invalid API key");
      }
    }
    // File does its own cutting and sets cut_done; other replies hold their body as a string and
    // are cut here.
    if (call.cut_after >= 0 && !call.cut_done) CutBody(res, call.cut_after);
    FinishRecord(seq, res.status);
  });
}

void Simulator::Version(Call& c) {
  if (c.req.Param("site") != options_.site) return pexa::ReplyError(c.res, 404, "site not found");
  std::lock_guard lock(mu_);
  auto assets = manifest_.find("assets");
  // A manifest set by a test may lack the list or hold another type there; the count is then 0.
  size_t count = assets != manifest_.end() && assets->is_array() ? assets->size() : 0;
  Reply(c.res, 200, OrderedJson{{"version", VersionReplyLocked()}, {"assetCount", count}});
}

void Simulator::Manifest(Call& c) {
  if (c.req.Param("site") != options_.site) return pexa::ReplyError(c.res, 404, "site not found");
  std::lock_guard lock(mu_);
  Reply(c.res, 200, manifest_);
}

void Simulator::File(Call& c) {
  // The path is taken from the URL, so one that JoinWithin refuses gets a 403 and no file is
  // opened.
  auto path = pexa::JoinWithin(FilesDir(), c.req.Param("path"));
  if (!path) {
    c.res.status = 403;
    return;
  }
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // Checks the open descriptor, not the path, so size and content belong to the same file even if
  // a new one is renamed over it. Directories and other non-regular files get a 404.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    c.res.status = 404;
    c.res.SetContent("404 file not found", "text/plain");
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // Validators change whenever the file is written again, as a file host's would.
  std::string etag = fmt::format("\"{:x}-{:x}\"", size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  c.res.SetHeader("ETag", etag);
  c.res.SetHeader("Last-Modified", pexa::FormatHttpDate(st.st_mtim.tv_sec));
  c.res.SetHeader("Accept-Ranges", "bytes");
  std::string range = c.req.Header("Range");
  // One open-ended or closed range ("bytes=N-" or "bytes=N-M"), honoured unless If-Range names
  // another version or a fault tells the server to ignore ranges.
  size_t start = 0, end = size;  // [start, end)
  std::string if_range = c.req.Header("If-Range");
  bool ranged = false;
  // With If-Range, the range counts only if the client's copy matches the current ETag or date.
  // Otherwise the whole file is sent with 200, so a resumed download cannot join two versions.
  if (!c.ignore_range && range.starts_with("bytes=") &&
      (if_range.empty() || if_range == etag || if_range == pexa::FormatHttpDate(st.st_mtim.tv_sec))) {
    std::string spec = range.substr(6);
    auto dash = spec.find('-');
    auto first = dash == std::string::npos ? std::nullopt : pexa::ParseDecimal(spec.substr(0, dash));
    // A list of ranges is ignored and the whole file is sent, which a server is allowed to do.
    if (first && *first >= 0 && spec.find(',') == std::string::npos) {
      auto last = pexa::ParseDecimal(spec.substr(dash + 1));
      // Nothing is left to send from here: for 100 bytes, "bytes=100-" gets a 416, and so does
      // "bytes=0-" on an empty file.
      if (static_cast<size_t>(*first) >= size) {
        ::close(fd);
        c.res.status = 416;
        c.res.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      start = static_cast<size_t>(*first);
      // The last position is inclusive while end is not. Of 100 bytes, "10-19" gives end 20 and
      // "10-500" gives 100; a last position below the first is treated as open-ended.
      if (last && *last >= *first) end = std::min(size, static_cast<size_t>(*last) + 1);
      ranged = true;
    }
  }
  size_t length = end - start;
  // With a cut, the body stops after that many bytes (one short of the whole at most).
  size_t limit = length;
  // The announced length stays whole, only the sending stops early. A cut at 1000 in a 400-byte
  // reply still stops at 399, so the client always sees a short body.
  if (c.cut_after >= 0 && length > 0) limit = std::min<size_t>(static_cast<size_t>(c.cut_after), length - 1);
  // Tells Api not to apply CutBody as well.
  c.cut_done = true;
  c.res.status = ranged ? 206 : 200;
  // end is one past the last byte, so bytes 10 to 19 of 100 are written as "bytes 10-19/100".
  if (ranged) c.res.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, size));
  // Shared between the provider, which adds to it, and the release callback, which reports the
  // total.
  auto sent = std::make_shared<std::int64_t>(0);
  c.res.SetContentProvider(
      length, ContentTypeFor(*path),
      [fd, start, limit, sent, buf = std::make_shared<std::vector<char>>(1 << 18)](size_t offset, size_t want_length,
                                                                                   pexa::DataSink& sink) {
        // Reached early only when a cut applies: bytes are still owed, so giving up closes the
        // connection.
        if (offset >= limit) return false;
        size_t want = std::min({want_length, buf->size(), limit - offset});
        // The offset counts from the start of the reply, so the start of the range is added. pread
        // takes an explicit position and leaves none to keep track of.
        ssize_t n = ::pread(fd, buf->data(), want, static_cast<off_t>(start + offset));
        // A read error or a file that has become shorter ends the reply, since the promised length
        // can no longer be met.
        if (n <= 0) return false;
        if (!sink.Write(buf->data(), static_cast<size_t>(n))) return false;
        *sent += n;
        return true;
      },
      [this, fd, sent, seq = c.seq](bool) {
        ::close(fd);
        // Runs when the provider is released, whether or not the download completed, so a cut or
        // abandoned one is recorded with the bytes it got.
        SetRecordBytes(seq, *sent);
      });
}

void Simulator::Register(Call& c) {
  // Covers both the insertion and the reference read below, which another request could otherwise
  // change.
  std::lock_guard lock(mu_);
  // 16 random bytes make a key of 32 hex digits.
  std::string auth_key = AddRegistrationLocked(RandomHex(16));
  const Registration& reg = registrations_[auth_key];
  Reply(c.res, 201,
        OrderedJson{{"authKey", auth_key}, {"friendlyName", reg.friendly_name}, {"expiresAt", reg.expires_at}});
}

void Simulator::RegisterStatus(Call& c) {
  // The key is taken from the request as sent, so a key holding an encoded "/" is one segment.
  const std::string prefix = "/api/kiosk/register/";
  std::string target = c.req.raw.target.substr(0, c.req.raw.target.find('?'));
  std::string auth_key = c.req.Param("authKey");
  if (target.starts_with(prefix) && target.ends_with("/status")) {
    // 7 is the length of "/status". For "/api/kiosk/register/a%2Fb/status" this leaves "a%2Fb",
    // which is decoded to "a/b" below.
    std::string segment = target.substr(prefix.size(), target.size() - prefix.size() - 7);
    // A bare slash means that the path had more segments than this route takes, unlike an encoded
    // one.
    if (segment.find('/') != std::string::npos) return pexa::ReplyError(c.res, 404, "registration not found");
    auth_key = pexa::UnescapeUrl(segment, false);
  }
  std::lock_guard lock(mu_);
  auto it = registrations_.find(auth_key);
  if (it == registrations_.end()) return pexa::ReplyError(c.res, 404, "registration not found");
  Registration& reg = it->second;
  // Counted before the approval test, so with approve_after_ = 3 the third poll is already
  // answered as approved.
  ++reg.polls;
  // Must come before automatic approval, or a request past its time could still be approved.
  ExpireLocked(reg);
  // 0 switches automatic approval off, leaving the decision to CtlSetRegistration. The empty type
  // and the 0 mean that nobody chose them.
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
  // Looked up again because c.kiosk is a copy, and the counters have to change in the stored
  // kiosk. It may have gone since the key check; the reply is the same then.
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
    // Keeps the latest 5000 entries by dropping the oldest.
    if (heartbeat_log_.size() > kMaxRequests) heartbeat_log_.erase(heartbeat_log_.begin());
  }
  Reply(c.res, 200, OrderedJson{{"status", "ok"}});
}

void Simulator::Deregister(Call& c) {
  std::lock_guard lock(mu_);
  auto it = kiosks_.find(c.req.Header("X-API-Key"));
  if (it != kiosks_.end()) {
    // Logged before the erase, which destroys the kiosk that the iterator points to.
    deregistrations_.push_back(
        OrderedJson{{"time", NowUtc()}, {"apiKey", it->first}, {"kioskNumber", it->second.number}});
  }
  // The key stops working at once: the next request with it on a route that needs one gets a 401.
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
    // Gives null for a missing field, so the checks below treat absent and null alike. The test
    // with contains is needed because item is const, and operator[] must not be used there for a
    // missing key.
    auto field = [&](const char* key) { return item.is_object() && item.contains(key) ? item[key] : OrderedJson(); };
    OrderedJson id = field("kioskOrderId"), product = field("productId"), lines = field("customizedText"),
                name = field("customerName"), created = field("createdAt");
    bool lines_ok = lines.is_null() ||
                    (lines.is_array() &&
                     std::all_of(lines.begin(), lines.end(), [](const OrderedJson& l) { return l.is_string(); }));
    // The ID must be an integer, so 12.0 or "12" is refused. Product and creation time are
    // required strings, while the name and text lines may be null.
    if (!item.is_object() || !id.is_number_integer() || !product.is_string() || !lines_ok ||
        !(name.is_null() || name.is_string()) || !created.is_string()) {
      return BadRequest(c.res, "invalid order: " + item.dump());
    }
    // Keeps these five fields and drops others the kiosk sent; an optional one that is missing is
    // stored as null.
    records.push_back(OrderedJson{{"kioskOrderId", id.get<std::int64_t>()},
                                  {"productId", product},
                                  {"customizedText", lines},
                                  {"customerName", name},
                                  {"createdAt", created}});
  }
  std::lock_guard lock(mu_);
  int received = 0, duplicates = 0;
  // The number belongs to the API key, not to the body, so a kiosk files orders under its own
  // number. This needs the route to be registered with needs_key.
  int kiosk_number = c.kiosk->number;
  for (auto& record : records) {
    // Order IDs are counted per kiosk, so ID 7 from kiosks 1 and 2 is two orders.
    auto key = std::make_tuple(options_.site, kiosk_number, record["kioskOrderId"].get<std::int64_t>());
    // A batch sent again after a lost reply must not create orders twice, so the first copy stays
    // and the rest are counted. A batch with IDs 7, 8, 7 gives received 2 and duplicates 1.
    if (orders_.contains(key)) {
      ++duplicates;
      continue;
    }
    ++received;
    OrderedJson logged{{"siteId", options_.site}, {"kioskNumber", kiosk_number}, {"receivedAt", NowUtc()}};
    for (auto& [k, v] : record.items()) logged[k] = v;
    order_log_.push_back(std::move(logged));
    // Comes after the fields were copied into the log entry, because the move empties the record.
    orders_[key] = std::move(record);
  }
  ++order_batches_;
  order_duplicates_ += duplicates;
  Reply(c.res, 200, OrderedJson{{"received", received}, {"duplicates", duplicates}});
}

void Simulator::Order(Call& c) {
  auto kiosk = pexa::ParseDecimal(c.req.Param("kiosk"));
  auto order = pexa::ParseDecimal(c.req.Param("order"));
  if (!kiosk || !order) return BadRequest(c.res, "kiosk number and order ID must be integers");
  std::lock_guard lock(mu_);
  // The cast gives the tuple the same types as the keys stored by Orders.
  auto it = orders_.find(std::make_tuple(options_.site, static_cast<int>(*kiosk), *order));
  if (it == orders_.end()) return pexa::ReplyError(c.res, 404, "order not found");
  // Returns the order's own fields; site, kiosk number and time of receipt are kept in order_log_
  // alone.
  Reply(c.res, 200, it->second);
}

void Simulator::PrintStatus(Call& c) {
  auto body = ParseBody(c.req);
  if (!body || !body->is_object() || !(*body)["kioskNumber"].is_number_integer() ||
      !(*body)["kioskOrderId"].is_number_integer() || !(*body)["printedAt"].is_string()) {
    return BadRequest(c.res, "body must be a print status with kioskNumber, kioskOrderId and printedAt");
  }
  std::lock_guard lock(mu_);
  // reportedBy comes from the API key and kioskNumber from the body, so one kiosk can report an
  // order taken by another. Repeated reports are all kept, and the order need not be known here.
  print_statuses_.push_back(OrderedJson{{"siteId", options_.site},
                                        {"reportedBy", c.kiosk->number},
                                        {"kioskNumber", (*body)["kioskNumber"]},
                                        {"kioskOrderId", (*body)["kioskOrderId"]},
                                        {"printedAt", (*body)["printedAt"]},
                                        {"receivedAt", NowUtc()}});
  Reply(c.res, 200, OrderedJson{{"success", true}});
}

}  // namespace adminsim
