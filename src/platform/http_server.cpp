/*
 * Serves HTTP on top of libmicrohttpd, one thread per connection, by turning the library's
 * callbacks into calls of middleware and route handlers. Uri creates an Exchange for a request,
 * Request fills it and lets Begin either answer at once or ask for the body, Answer runs the
 * handler, QueueReply hands the response to the library and Completed frees the Exchange. Bind
 * must succeed before Serve, which blocks until Stop has finished; run_mu_ guards the flags and
 * the daemon pointer those two share.
 */
#include "platform/http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/static_file.h"
#include "platform/unique_fd.h"
#include "platform/url.h"

namespace pexa {

// The state of one request between the library's callbacks, passed along as their per-request
// pointer. Uri allocates it, or Request if there is none yet, and Completed deletes it, so no
// other code may keep a pointer to it beyond that.
struct HttpServer::Exchange {
  RawRequest req;
  HttpResponse res;
  ConnectionTable::Conn* conn = nullptr;
  // Tells the first Request call, which has only the head, from the later ones that bring the body
  // or its end.
  bool started = false;
  bool answered = false;  // the reply is ready; it goes out once the library has the request
  bool too_large = false;
  // The request's body stays unread: the connection ends after the reply instead of reading the
  // rest of it as the next request.
  bool close_after = false;
  bool handling = false;  // counted in the server's handling_ until the library is done with it
};

namespace {

// The methods the server registers a handler for (HEAD is answered as GET).
bool RoutedMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return true;
  }
  return false;
}

// A connection whose socket sees no traffic this long is closed.
constexpr unsigned kIdleTimeoutSeconds = 60;

// The kernel's cap on a listen backlog; a larger request is cut to it.
int MaxListenBacklog() {
  int value = 0;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  // The compile-time constant serves when the file cannot be read or does not hold a positive
  // number.
  if (in >> value && value > 0) return value;
  return SOMAXCONN;
}

// Go-style lower-case errno text in a listen error.
std::string ListenError(std::string_view address, std::string_view op, int err) {
  return fmt::format("listen tcp {}: {}: {}", address, op, ErrnoText(err));
}

// Fields are cut at '&' and '=' before they are unescaped, so an encoded "%26" or "%3D" stays part
// of its key or value. "a=1&&b" gives a="1" and b="": the empty field is skipped, and a key
// without '=' has an empty value.
void ParseQuery(std::string_view query, QueryParams& out) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    std::string key = UnescapeUrl(field.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : UnescapeUrl(field.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
}

std::string PeerText(const sockaddr* addr) {
  if (addr == nullptr) return "";
  char host[NI_MAXHOST] = {};
  socklen_t len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // NI_NUMERICHOST keeps this from asking a name server, which would hold up the request; a
  // failure gives an empty text.
  if (::getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

// MHD_YES lets the library go on to the next header; a header without a value arrives as null and
// is stored as empty text.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderMap*>(cls)->emplace(key, value == nullptr ? "" : value);
  return MHD_YES;
}

// A one-range request on a whole in-memory 200 reply (an interface file) is answered with that
// range; several ranges get the whole body, which RFC 9110 allows, so a request's cost never
// grows with the number of ranges it lists.
void ApplyRange(const RawRequest& req, HttpResponse& res) {
  // A reply from a provider has no body here to cut, and one with its own Content-Range was
  // already cut by its handler.
  if ((req.method != "GET" && req.method != "HEAD") || res.status != 200 || res.body_provider ||
      res.HasHeader("Content-Range")) {
    return;
  }
  std::string header = req.HeaderValue("Range");
  if (header.empty()) return;
  std::vector<ByteRange> ranges;
  long long size = static_cast<long long>(res.body.size());
  if (!ParseByteRanges(header, size, ranges)) {
    // A comma means several ranges were asked for, and those get the whole body even when they do
    // not parse. Only a single range that fails ends in 416, which names the full size.
    if (std::count(header.begin(), header.end(), ',') > 0) return;
    res.status = 416;
    res.body.clear();
    res.SetHeader("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  if (ranges.size() != 1) return;
  res.status = 206;
  res.SetHeader("Content-Range",
                fmt::format("bytes {}-{}/{}", ranges[0].start, ranges[0].start + ranges[0].length - 1, size));
  // For a body of 10 bytes, start 2 and length 3 give "bytes 2-4/10" and keep three bytes: the end
  // in the header is inclusive, hence the -1 above.
  res.body = res.body.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
}

// Feeds a content provider's output to the library piece by piece.
struct ProviderReader {
  ContentProvider provider;
  size_t length = 0;
  // Output the provider has written but the library has not yet taken; `pending_at` is how far
  // into it the library has read.
  std::string pending;
  size_t pending_at = 0;
  size_t produced = 0;   // bytes the provider has written so far
  bool chunked = false;  // no length announced: the provider's false ends the body
};

// Hands out what is pending and calls the provider again only when all of that is gone, since a
// provider may write more in one call than the library's buffer holds. The stream position the
// library passes is ignored, because `produced` keeps count.
ssize_t ReadProvided(void* cls, uint64_t, char* buf, size_t max) {
  auto* r = static_cast<ProviderReader*>(cls);
  if (r->pending_at == r->pending.size()) {
    r->pending.clear();
    r->pending_at = 0;
    // With a chunked reply `length` is SIZE_MAX, so in practice only the provider's own false ends
    // it.
    if (r->produced >= r->length) return MHD_CONTENT_READER_END_OF_STREAM;
    DataSink sink(r->pending);
    bool ok = false;
    // The caller is a C library, so an exception must not leave this function.
    try {
      ok = r->provider(r->produced, r->length - r->produced, sink);
    } catch (...) {
      ok = false;
    }
    // A chunked provider ends its body by returning false without having written anything. False
    // after writing, or true with nothing written, counts as a failure on the next line, as does
    // either one when the length was announced.
    if (r->chunked && !ok && r->pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    if (!ok || r->pending.empty()) return MHD_CONTENT_READER_END_WITH_ERROR;
    // Output beyond the announced length is cut off: with 10 bytes announced and 8 produced, a
    // piece of 5 is trimmed to 2.
    if (r->pending.size() > r->length - r->produced) r->pending.resize(r->length - r->produced);
    r->produced += r->pending.size();
  }
  size_t n = std::min(max, r->pending.size() - r->pending_at);
  std::memcpy(buf, r->pending.data() + r->pending_at, n);
  r->pending_at += n;
  return static_cast<ssize_t>(n);
}

void FreeProvided(void* cls) { delete static_cast<ProviderReader*>(cls); }
void FreeBody(void* cls) { delete static_cast<std::string*>(cls); }

// Builds the library's response from `ex.res` and queues it. The body or the provider is moved
// out, so this can be done only once per exchange, while after_reply stays behind for Completed.
MHD_Result QueueReply(MHD_Connection* connection, HttpServer::Exchange& ex) {
  HttpResponse& res = ex.res;
  if (res.status < 0) res.status = 200;
  ApplyRange(ex.req, res);
  MHD_Response* reply = nullptr;
  // A provider with a length of zero that is not chunked takes the other branch and sends an empty
  // body without ever being called.
  if (res.body_provider && (res.body_length > 0 || res.body_chunked)) {
    // The library owns the reader once the response exists and frees it through FreeProvided; if
    // creation fails that callback does not run, hence the delete below. The buffer branch handles
    // its string the same way.
    auto* reader = new ProviderReader{std::move(res.body_provider), res.body_chunked ? SIZE_MAX : res.body_length};
    reader->chunked = res.body_chunked;
    reply = MHD_create_response_from_callback(res.body_chunked ? MHD_SIZE_UNKNOWN : res.body_length, 256 * 1024,
                                              ReadProvided, reader, FreeProvided);
    if (reply == nullptr) delete reader;
  } else {
    auto* body = new std::string(std::move(res.body));
    reply = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), FreeBody, body);
    if (reply == nullptr) delete body;
  }
  if (reply == nullptr) return MHD_NO;
  for (const auto& [name, value] : res.headers) {
    // The library writes the length itself.
    if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  if (ex.close_after && !res.HasHeader("Connection")) MHD_add_response_header(reply, "Connection", "close");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), reply);
  // Gives up this function's own reference; a queued response is kept alive by the library until
  // it has been sent.
  MHD_destroy_response(reply);
  return queued;
}

}  // namespace

// Orders header names without regard to case, so "Content-Type" and "content-type" are the same
// key. When one name is the beginning of the other, the shorter comes first. The unsigned char
// casts are needed because std::tolower is undefined for negative values.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// An absent header and an empty one look alike here; Begin therefore asks HasHeader as well when
// it checks Content-Length.
std::string RawRequest::HeaderValue(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string RawRequest::QueryParam(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string HttpRequest::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Adds a header and does not replace one already there, so callers that want to replace erase the
// name first, as SetContent does. A name or value with a line break or NUL drops the whole header,
// since a line break would start a header of its own in the reply.
void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  auto bad = [](std::string_view s) {
    // The explicit size of 3 is needed: without it the view would end before the NUL and not
    // search for it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (name.empty() || bad(name) || bad(value)) return;
  headers.emplace(std::string(name), std::string(value));
}

std::string HttpResponse::HeaderValue(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Clears any provider set earlier, because QueueReply prefers a provider to the body; the last
// content set is the one that is sent.
void HttpResponse::SetContent(std::string text, std::string_view content_type) {
  body = std::move(text);
  headers.erase("Content-Type");
  SetHeader("Content-Type", content_type);
  body_provider = nullptr;
  body_chunked = false;
  body_length = 0;
}

void HttpResponse::SetContent(const char* data, size_t size, std::string_view content_type) {
  SetContent(std::string(data, size), content_type);
}

// The releaser joins after_reply, so it runs when the exchange ends, sent or not, and is told
// which. It runs even if a later SetContent drops the provider, so a resource is still released.
void HttpResponse::SetContentProvider(size_t length, std::string_view content_type, ContentProvider provider,
                                      ContentProviderResourceReleaser releaser) {
  body.clear();
  headers.erase("Content-Type");
  SetHeader("Content-Type", content_type);
  body_provider = std::move(provider);
  body_length = length;
  body_chunked = false;
  if (releaser) after_reply.push_back(std::move(releaser));
}

void HttpResponse::SetChunkedContentProvider(std::string_view content_type, ChunkedContentProvider provider,
                                             ContentProviderResourceReleaser releaser) {
  SetContentProvider(
      0, content_type,
      [provider = std::move(provider)](size_t offset, size_t, DataSink& sink) { return provider(offset, sink); },
      std::move(releaser));
  // This comes after the call above, which resets the flag to false; without it the zero length
  // would send an empty body.
  body_chunked = true;
}

void HttpResponse::SetRedirect(std::string_view url, int redirect_status) {
  headers.erase("Location");
  SetHeader("Location", url);
  // A status outside 300 to 399 is replaced by 302: 307 stays, 200 becomes 302.
  status = redirect_status >= 300 && redirect_status < 400 ? redirect_status : 302;
}

void ReplyJson(HttpResponse& res, int status, const Json& body) {
  res.status = status;
  res.SetContent(DumpCompact(body), "application/json; charset=utf-8");
}

void ReplyJson(HttpResponse& res, int status, const OrderedJson& body) {
  res.status = status;
  res.SetContent(DumpCompact(body), "application/json; charset=utf-8");
}

void ReplyError(HttpResponse& res, int status, std::string_view message) {
  ReplyJson(res, status, Json{{"error", message}});
}

void ReplyError(HttpResponse& res, int status, std::string_view message, std::string_view details) {
  ReplyJson(res, status, Json{{"error", message}, {"details", details}});
}

// Splits at the last colon, so the colons of an IPv6 host do no harm: "[::1]:8080" gives host
// "::1" and port 8080, and ":8080" an empty host, which Bind takes as every interface.
Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", text);
  ListenAddress out;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  std::string_view port = text.substr(colon + 1);
  // At most five digits means the sum below cannot exceed 99999, well within an int; the range is
  // checked after the loop. Port 0 passes and lets the kernel choose.
  if (port.empty() || port.size() > 5) return Failf("address {}: invalid port", text);
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Failf("address {}: invalid port", text);
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return Failf("address {}: invalid port", text);
  out.port = value;
  return out;
}

// The wrapper drops the flag that tells whether the reply went out, so `fn` runs in both cases.
void AfterReply(HttpResponse& res, std::function<void()> fn) {
  res.after_reply.push_back([fn = std::move(fn)](bool) { fn(); });
}

// The library's callbacks, with access to the server's insides.
struct ServerCallbacks {
  static MHD_Result Accept(void* cls, const sockaddr* addr, socklen_t) {
    auto* server = static_cast<HttpServer*>(cls);
    // MHD_NO makes the library drop the connection before any of it is read.
    return server->connections_->Admit(addr) ? MHD_YES : MHD_NO;
  }

  static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      int sock = fd == nullptr ? -1 : fd->connect_fd;
      if (sock >= 0) {
        // Replies go out in more than one write: without this, each waits for the peer's delayed
        // acknowledgement.
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      }
      *socket_context = server->connections_->Started(sock, peer == nullptr ? nullptr : peer->client_addr);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      server->connections_->Closed(static_cast<ConnectionTable::Conn*>(*socket_context));
      *socket_context = nullptr;
    }
  }

  // Runs before the request line is split up, which makes it the place to get the target as it was
  // sent, query included. The returned pointer reaches Request and Completed as `*con_cls`.
  static void* Uri(void*, const char* uri, MHD_Connection*) {
    auto* ex = new HttpServer::Exchange;
    ex->req.target = uri == nullptr ? "" : uri;
    return ex;
  }

  // Called once the library is finished with a request, whether the reply was sent or the
  // connection broke off. Everything an exchange holds is given back here.
  static void Completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode toe) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* ex = static_cast<HttpServer::Exchange*>(*con_cls);
    *con_cls = nullptr;
    if (ex == nullptr) return;
    // The count drops only now and not when the handler returns, so the grace period in Stop also
    // covers sending the reply.
    if (ex->handling) {
      std::lock_guard lock(server->run_mu_);
      --server->handling_;
      server->run_cv_.notify_all();
    }
    bool ok = toe == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    // These run before the Exchange is deleted, because they live in its response.
    for (auto& fn : ex->res.after_reply) fn(ok);
    if (ex->conn != nullptr) {
      if (ex->close_after) server->connections_->CloseAfterReply(*ex->conn);
      server->connections_->MarkIdle(*ex->conn);
    }
    delete ex;
  }

  // The library calls this several times per request: first with the head alone, then once for
  // each piece of the body, and last with a size of zero. Returning MHD_YES without a queued reply
  // asks for the next call; MHD_NO closes the connection.
  static MHD_Result Request(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                            const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* ex = static_cast<HttpServer::Exchange*>(*con_cls);
    if (ex == nullptr) {
      *con_cls = ex = new HttpServer::Exchange;
    }
    if (!ex->started) {
      ex->started = true;
      RawRequest& req = ex->req;
      req.method = method;
      req.version = version;
      std::string_view target = req.target;
      auto question = target.find('?');
      // The path is unescaped only after the query is cut off, so an encoded "%3F" in it does not
      // start a query. Without a '?' the whole target is the path.
      req.path = UnescapeUrl(target.substr(0, question), false);
      if (question != std::string_view::npos) ParseQuery(target.substr(question + 1), req.params);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &req.headers);
      const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      req.remote_addr = PeerText(peer == nullptr ? nullptr : peer->client_addr);
      const MHD_ConnectionInfo* context = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      ex->conn = context == nullptr ? nullptr : static_cast<ConnectionTable::Conn*>(context->socket_context);
      // The connection table may refuse the request, in which case the connection ends without a
      // reply.
      if (ex->conn != nullptr && !server->connections_->MarkBusy(*ex->conn)) return MHD_NO;
      // False from Begin means the body is wanted and the answer must wait for it.
      if (!server->Begin(*ex)) return MHD_YES;
      ex->answered = true;
      // A reply queued before the library has the whole request ends the connection after it:
      // what refusals want, and only them.
      return ex->close_after ? QueueReply(connection, *ex) : MHD_YES;
    }
    if (ex->answered) {
      // The reply made on the first call is queued only when the library reports the end of the
      // request, which keeps the connection usable for the next one. Any body data before that is
      // marked as read and dropped.
      if (*upload_data_size == 0) return QueueReply(connection, *ex);
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      // Setting the size to zero below tells the library that the whole piece was taken; otherwise
      // it would offer the remainder again.
      size_t n = *upload_data_size;
      *upload_data_size = 0;
      if (ex->too_large) return MHD_YES;
      // Checked before appending, so the body held in memory never exceeds max_body. This is what
      // limits a chunked body, whose size Begin cannot know.
      if (ex->req.body.size() + n > server->options_.max_body) {
        ex->too_large = true;
        ex->req.body.clear();
        ex->req.body.shrink_to_fit();
        ex->close_after = true;
        ReplyError(ex->res, 413, fmt::format("Request body too large (limit {} bytes)", server->options_.max_body));
        // With kNothing no handler runs; the call only puts the 413 in the access log.
        server->Answer(ex->req, ex->res, HttpServer::Step::kNothing);
        // The library cannot send a reply before the body's end (a chunked body has no length to
        // refuse up front), and the rest is not worth reading: the connection ends unanswered.
        return MHD_NO;
      }
      ex->req.body.append(upload_data, n);
      return MHD_YES;
    }
    if (ex->too_large) return MHD_YES;
    {
      // Counted before the handler starts, and under the lock, so that Stop sees this request when
      // it waits for the count to reach zero.
      std::lock_guard lock(server->run_mu_);
      ++server->handling_;
      ex->handling = true;
    }
    // Begin has already run the middleware for a request with a body, so only the route is left;
    // running it again would repeat its effects.
    server->Answer(ex->req, ex->res, HttpServer::Step::kRoutes);
    return QueueReply(connection, *ex);
  }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options)
    : options_(options),
      connections_(std::make_shared<ConnectionTable>(
          ConnectionLimits{.max_connections = options.max_connections,
                           .head_timeout = options.head_timeout,
                           .limit_loopback = options.limit_loopback,
                           .max_connections_per_host = options.max_connections_per_host,
                           .request_timeout = options.request_timeout})) {}

// Stop comes first, since the daemon uses the listening socket until it is quiesced; the socket
// itself stays this object's to close.
HttpServer::~HttpServer() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpServer::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void HttpServer::LeaveOutOfAccessLog(std::string path) { quiet_paths_.insert(std::move(path)); }

// The route's index in the router is also the handler's index in `handlers_`, so the two must grow
// together and only here. Neither is locked, so routes belong before Serve, when no connection
// thread reads them yet.
void HttpServer::Handle(std::string method, std::string pattern, RouteHandler handler) {
  router_.Add(std::move(method), pattern);
  handlers_.push_back(std::move(handler));
}

// Runs in the order of Use and stops at the first that returns true, which means it has answered
// and the route must not run.
bool HttpServer::RunMiddleware(const RawRequest& req, HttpResponse& res) const {
  for (const auto& mw : middleware_) {
    if (mw(req, res)) return true;
  }
  return false;
}

// Answers a request without a socket. The checks in Begin, the body limit and range handling are
// not applied, and the after_reply functions run at once as if the reply had been sent, then are
// cleared so they cannot run twice.
void HttpServer::Dispatch(const RawRequest& req, HttpResponse& res) {
  Answer(req, res, Step::kMiddlewareAndRoutes);
  if (res.status < 0) res.status = 200;
  for (auto& fn : res.after_reply) fn(true);
  res.after_reply.clear();
}

// Runs as much of the chain as `step` asks for, turns an exception into a 500 and logs the result.
// Callers that have already filled in `res` pass kNothing to get just the log line. The logged
// time covers this call alone, not the arrival of the body.
void HttpServer::Answer(const RawRequest& req, HttpResponse& res, Step step) {
  auto start = std::chrono::steady_clock::now();
  try {
    bool answered = step == Step::kNothing || (step == Step::kMiddlewareAndRoutes && RunMiddleware(req, res));
    if (!answered) {
      HttpRequest request{req, {}};
      auto route = router_.Match(req.method, req.path, request.params);
      if (!route) {
        res.status = 404;
        res.SetContent("404 page not found", "text/plain");
      } else {
        handlers_[*route](request, res);
      }
    }
  } catch (const std::exception& e) {
    StdLog(fmt::format("[Recovery] panic recovered: {} {}: {}", req.method, req.path, e.what()));
    // The half-built response is thrown away, but its after_reply functions are kept: they may
    // release what the handler had already acquired.
    auto after = std::move(res.after_reply);
    res = HttpResponse{};
    res.after_reply = std::move(after);
    res.status = 500;
  } catch (...) {
    StdLog(fmt::format("[Recovery] panic recovered: {} {}: unknown exception", req.method, req.path));
    auto after = std::move(res.after_reply);
    res = HttpResponse{};
    res.after_reply = std::move(after);
    res.status = 500;
  }
  // A negative status means that no one set one; it becomes 200 before the log line is written.
  if (res.status < 0) res.status = 200;
  if (options_.access_log) LogAccess(req, res, std::chrono::steady_clock::now() - start);
}

// Decides from the head alone. True means `ex.res` holds the answer; false means the body should
// be read first, after which Request runs the route. A request without a body is answered
// completely here.
bool HttpServer::Begin(Exchange& ex) {
  const RawRequest& req = ex.req;
  HttpResponse& res = ex.res;
  // Refused before any body is read: a method no route is registered for, and an encoded body
  // (no client of this API sends one, and none is ever inflated).
  std::string encoding = req.HeaderValue("Content-Encoding");
  bool routed = RoutedMethod(req.method);
  if (!routed || !(encoding.empty() || encoding == "identity")) {
    if (!routed) {
      ReplyError(res, 501, "Method not implemented");
    } else {
      ReplyError(res, 415, "Encoded request bodies are not accepted");
    }
    ex.close_after = true;
    Answer(req, res, Step::kNothing);
    return true;
  }
  std::string transfer = req.HeaderValue("Transfer-Encoding");
  // Coding names are case-insensitive and may come in a list, as in "gzip, chunked", hence the
  // lower-casing and the search instead of a comparison.
  std::transform(transfer.begin(), transfer.end(), transfer.begin(), [](unsigned char c) { return std::tolower(c); });
  bool chunked = transfer.find("chunked") != std::string::npos;
  std::string length_text = req.HeaderValue("Content-Length");
  // Up to 18 digits fit easily in 64 bits, so std::stoull below cannot throw. A header that is
  // present but empty is bad too, unlike one that is absent.
  bool bad_length =
      req.HasHeader("Content-Length") && (length_text.empty() || length_text.size() > 18 ||
                                          length_text.find_first_not_of("0123456789") != std::string::npos);
  std::uint64_t length = bad_length || length_text.empty() ? 0 : std::stoull(length_text);
  // A bad length counts as a waiting body, so such a request still passes the middleware and the
  // route check before it gets its 400.
  bool body_waiting = chunked || bad_length || length > 0;
  if (!body_waiting) {
    Answer(req, res, Step::kMiddlewareAndRoutes);
    return true;
  }
  // Middleware first, so a request it refuses costs no more than its head.
  ex.close_after = true;
  bool answered = false;
  // This call is outside Answer and its handlers, so exceptions from middleware are turned into a
  // 500 here.
  try {
    answered = RunMiddleware(req, res);
  } catch (...) {
    res = HttpResponse{};
    res.status = 500;
    answered = true;
  }
  if (answered) {
    Answer(req, res, Step::kNothing);
    return true;
  }
  // A path with no route for its method is answered before its body is read, so a body that
  // trickles in cannot hold the connection.
  PathParams unused;
  // Only whether a route exists matters now; Answer matches again later to fill in the parameters.
  if (!router_.Match(req.method, req.path, unused)) {
    res.status = 404;
    res.SetContent("404 page not found", "text/plain");
    Answer(req, res, Step::kNothing);
    return true;
  }
  if (bad_length) {
    ReplyError(res, 400, "Invalid Content-Length");
    Answer(req, res, Step::kNothing);
    return true;
  }
  // A chunked body announces no length, so its limit is enforced piece by piece in Request.
  if (!chunked && length > options_.max_body) {
    ReplyError(res, 413, fmt::format("Request body too large (limit {} bytes)", options_.max_body));
    Answer(req, res, Step::kNothing);
    return true;
  }
  // The body will be read to its end, so the connection can carry another request; the refusals
  // above leave the flag set.
  ex.close_after = false;
  return false;
}

void HttpServer::LogAccess(const RawRequest& req, const HttpResponse& res, std::chrono::nanoseconds latency) const {
  if (quiet_paths_.contains(req.path)) return;
  double ms = std::chrono::duration<double, std::milli>(latency).count();
  // The dual-stack socket reports IPv4 peers as mapped IPv6 addresses; show them plainly.
  std::string_view client = req.remote_addr;
  // The prefix is 7 characters long. The test for a dot limits the cut to the dotted IPv4 form and
  // leaves an address written wholly in hexadecimal as it is.
  if (client.starts_with("::ffff:") && client.find('.') != std::string_view::npos) client.remove_prefix(7);
  LogLine(fmt::format("[HTTP] {} | {:3} | {:10.3f}ms | {:>15} | {:<7} \"{}\"", StdLogStamp(), res.status, ms, client,
                      req.method, req.path));
}

// Opens the listening socket but accepts nothing yet; Serve does that. Connections made in between
// wait in the kernel's backlog.
Status HttpServer::Bind(std::string_view address) {
  auto parsed = PEXA_TRY(ParseListenAddress(address));
  address_ = std::string(address);
  std::string host = parsed.host;
  if (host.empty()) {
    // Every interface, both families where the kernel has IPv6.
    if (UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe) {
      host = "::";
    } else {
      host = "0.0.0.0";
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* info = nullptr;
  std::string port_text = std::to_string(parsed.port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &info); rc != 0) {
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  // Only the first address the lookup gives is tried.
  UniqueFd sock(::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    // Saved at once, because freeaddrinfo may change errno before the message is made.
    int err = errno;
    ::freeaddrinfo(info);
    return Fail(ListenError(address, "socket", err));
  }
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second instance share the port silently instead
  // of failing.
  int yes = 1;
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (info->ai_family == AF_INET6) {
    // Turned off explicitly, since the system's default may differ: with it on, a socket on "::"
    // would not take IPv4 clients.
    int no = 0;
    ::setsockopt(sock.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  int rc = ::bind(sock.Get(), info->ai_addr, info->ai_addrlen);
  int err = errno;
  ::freeaddrinfo(info);
  if (rc != 0) return Fail(ListenError(address, "bind", err));
  if (::listen(sock.Get(), MaxListenBacklog()) != 0) return Fail(ListenError(address, "listen", errno));
  // The port is read back from the socket because a requested port 0 is replaced by one the kernel
  // picked.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // An earlier socket is closed only after the new one listens, so a Bind that fails leaves it in
  // place.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = sock.Release();
  return Ok();
}

Status HttpServer::Serve() {
  if (listen_fd_ < 0) return Fail(fmt::format("serve {}: not bound", address_));
  {
    std::lock_guard lock(run_mu_);
    // A Stop that came before Serve wins: no daemon is started. Checking under the lock means Stop
    // either is seen here or finds the daemon already stored.
    if (stopping_) return Ok();
    // Each connection has its own thread, so a handler may block without holding up other clients,
    // but handlers run at the same time and must guard what they share.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
    // The library's time-out counts inactivity of the socket (a handler's own work does not
    // count): it ends keep-alive connections and peers that stop sending or reading. The
    // connection table's time-outs, for other hosts, are shorter.
    daemon_ =
        MHD_start_daemon(flags, 0, ServerCallbacks::Accept, this, ServerCallbacks::Request, this,
                         MHD_OPTION_LISTEN_SOCKET, listen_fd_, MHD_OPTION_CONNECTION_MEMORY_LIMIT, options_.max_head,
                         MHD_OPTION_CONNECTION_MEMORY_INCREMENT, static_cast<size_t>(1024), MHD_OPTION_CONNECTION_LIMIT,
                         static_cast<unsigned>(options_.max_connections + ConnectionTable::kLoopbackAllowance),
                         MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_NOTIFY_CONNECTION,
                         ServerCallbacks::Notify, this, MHD_OPTION_NOTIFY_COMPLETED, ServerCallbacks::Completed, this,
                         MHD_OPTION_URI_LOG_CALLBACK, ServerCallbacks::Uri, this, MHD_OPTION_END);
    if (daemon_ == nullptr) return Fail(fmt::format("serve {}: the server could not start", address_));
    connections_->StartSweeping();
    running_ = true;
  }
  std::unique_lock lock(run_mu_);
  // Waits for `stopped_` and not `stopping_`, so the caller does not go on to destroy things while
  // the shutdown is still using them.
  run_cv_.wait(lock, [this] { return stopped_; });
  return Ok();
}

Status HttpServer::Listen(std::string_view address) {
  PEXA_TRY(Bind(address));
  return Serve();
}

// Shuts down in stages: no new connections, then idle ones closed, then a wait of at most
// stop_grace for counted requests, then the daemon itself. It blocks throughout, so a handler must
// not call it and wait for itself.
void HttpServer::Stop() {
  MHD_Daemon* daemon = nullptr;
  {
    std::unique_lock lock(run_mu_);
    // A second stop (the destructor after a signal's) returns once the first has finished.
    if (stopping_) {
      run_cv_.wait(lock, [this] { return stopped_; });
      return;
    }
    stopping_ = true;
    // Taken out under the lock, so just one caller stops it. It is null when Serve never started a
    // daemon; then only the flags are set.
    daemon = std::exchange(daemon_, nullptr);
    running_ = false;
  }
  if (daemon != nullptr) {
    // Ends accepting while open connections go on. It has to come before the idle ones are closed,
    // or new ones could still arrive.
    MHD_quiesce_daemon(daemon);
    connections_->CloseIdle();
    {
      // Stopping the daemon shuts every socket: a handler still running would answer nobody.
      std::unique_lock lock(run_mu_);
      run_cv_.wait_for(lock, options_.stop_grace, [this] { return handling_ == 0; });
    }
    // run_mu_ must not be held here: the library ends the remaining requests during this call, and
    // Completed takes that lock to lower the count.
    MHD_stop_daemon(daemon);
    connections_->StopSweeping();
  }
  {
    std::lock_guard lock(run_mu_);
    // Set even when there was no daemon, so that a second Stop waiting for it also returns.
    stopped_ = true;
  }
  run_cv_.notify_all();
}

bool HttpServer::IsRunning() const {
  std::lock_guard lock(run_mu_);
  return running_;
}

}  // namespace pexa
