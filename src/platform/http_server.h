#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connection_table.h"
#include "platform/error.h"
#include "platform/http_router.h"
#include "platform/json.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace pexa {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using QueryParams = std::multimap<std::string, std::string>;

// A request as it came in: what middleware and the routes' HttpRequest read.
struct RawRequest {
  std::string method;
  std::string target;  // as sent: the path still encoded, with its query
  std::string path;    // decoded, without the query
  std::string version;
  std::string remote_addr;  // the socket peer's address, never a header
  HeaderMap headers;
  QueryParams params;  // the query's fields, decoded
  std::string body;

  bool HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string HeaderValue(std::string_view name) const;
  bool HasQueryParam(const std::string& name) const { return params.contains(name); }
  std::string QueryParam(const std::string& name) const;
  void SetHeader(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }
};

struct HttpRequest {
  const RawRequest& raw;
  PathParams params;

  const std::string& Method() const { return raw.method; }
  const std::string& Path() const { return raw.path; }
  const std::string& Body() const { return raw.body; }
  std::string Param(std::string_view name) const;
  std::string Query(const std::string& name) const { return raw.QueryParam(name); }
  bool HasQuery(const std::string& name) const { return raw.HasQueryParam(name); }
  std::string Header(const std::string& name) const { return raw.HeaderValue(name); }
  // The socket peer's address, never a header.
  const std::string& RemoteAddr() const { return raw.remote_addr; }
};

// Where a content provider writes the piece of the body it was asked for.
class DataSink {
 public:
  explicit DataSink(std::string& out) : out_(out) {}
  bool Write(const char* data, size_t n) {
    out_.append(data, n);
    return true;
  }

 private:
  std::string& out_;
};
// Writes the body from `offset` on (up to `length` bytes, at least one); false ends the reply.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
// Writes the next piece of a body of no announced length; false ends it.
using ChunkedContentProvider = std::function<bool(size_t offset, DataSink& sink)>;
// Runs once the reply is done with; true when it went out whole.
using ContentProviderResourceReleaser = std::function<void(bool success)>;

struct HttpResponse {
  int status = -1;  // unset: 200
  HeaderMap headers;
  std::string body;

  // Added as given; a value holding a line break is dropped, as is a name with one.
  void SetHeader(std::string_view name, std::string_view value);
  bool HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string HeaderValue(std::string_view name) const;
  void SetContent(std::string text, std::string_view content_type);
  void SetContent(const char* data, size_t size, std::string_view content_type);
  // The body comes from `provider` piece by piece as it goes out (a file, a long reply).
  void SetContentProvider(size_t length, std::string_view content_type, ContentProvider provider,
                          ContentProviderResourceReleaser releaser = nullptr);
  // The same with no length announced: the body goes out chunked until the provider returns false.
  void SetChunkedContentProvider(std::string_view content_type, ChunkedContentProvider provider,
                                 ContentProviderResourceReleaser releaser = nullptr);
  void SetRedirect(std::string_view url, int redirect_status = 302);

  // Set by SetContentProvider.
  ContentProvider body_provider;
  size_t body_length = 0;
  bool body_chunked = false;
  // Run, in order, on the request's thread once the reply has been written.
  std::vector<ContentProviderResourceReleaser> after_reply;
};

using RouteHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Returns true when it answered the request itself; false hands it on to the routes.
using Middleware = std::function<bool(const RawRequest&, HttpResponse&)>;

// Reply helpers: JSON bodies with "application/json; charset=utf-8".
void ReplyJson(HttpResponse& res, int status, const Json& body);
void ReplyJson(HttpResponse& res, int status, const OrderedJson& body);
void ReplyError(HttpResponse& res, int status, std::string_view message);
// {"error": message, "details": details}: what failed, and why.
void ReplyError(HttpResponse& res, int status, std::string_view message, std::string_view details);

// Runs fn on the request's own thread once its reply has been written: work that must follow the
// reply (ending the process) without needing a thread of its own, which could fail to start.
void AfterReply(HttpResponse& res, std::function<void()> fn);

struct ListenAddress {
  std::string host;  // empty: every interface
  int port = 0;
};
// Parses "host:port", ":port" or "[v6]:port".
Result<ListenAddress> ParseListenAddress(std::string_view text);

// An HTTP/1.1 server on libmicrohttpd: one thread per connection, method + path routes where a
// literal segment beats a parameter, a middleware chain in front of the routes, an access log
// line per request on standard output, and recovery that turns an escaped exception into an
// empty 500.
class HttpServer {
 public:
  struct Options {
    bool access_log = true;
    // A request body above this is refused with 413; a body is read only for a route that takes it.
    size_t max_body = 1024 * 1024;
    // Connections from other hosts served at once. At the cap, the one waiting longest for a
    // request head makes room; with none waiting, the newcomer is closed.
    int max_connections = 256;
    // A connection from another host that has sent no complete request head this long after it
    // opened or after its last reply is closed.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
    // Connections one other host (an IPv6 host: its /64) may hold at once, so one host cannot take
    // every slot. Past it, that host's own connection waiting longest for a head makes room, else
    // the newcomer is closed.
    int max_connections_per_host = 32;
    // A request from another host, from its complete head to the end of its reply, ends within this.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // The kiosk's own screens reach the server over loopback and are never capped or timed out;
    // tests set this to hold loopback connections to the limits too.
    bool limit_loopback = false;
    // Each connection's memory for its request head (and the reply's head): a head that does not
    // fit gets 431 and the connection ends.
    size_t max_head = 32 * 1024;
    // On Stop, requests whose handlers are running get this long to finish and send their replies
    // (an order placed as the program is stopped still gets its answer).
    std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  };
  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Use(Middleware middleware);
  // Requests on this exact path get no access log line (a frequent sign of life would fill it).
  void LeaveOutOfAccessLog(std::string path);
  void Handle(std::string method, std::string pattern, RouteHandler handler);
  void Get(std::string pattern, RouteHandler handler) { Handle("GET", std::move(pattern), std::move(handler)); }
  void Post(std::string pattern, RouteHandler handler) { Handle("POST", std::move(pattern), std::move(handler)); }
  void Delete(std::string pattern, RouteHandler handler) { Handle("DELETE", std::move(pattern), std::move(handler)); }

  // Binds the listening socket; the error reads like "listen tcp :8080: bind: address already in use".
  Status Bind(std::string_view address);
  // The bound port (useful after binding port 0).
  int Port() const { return port_; }
  // Serves until Stop(); needs a successful Bind.
  Status Serve();
  // Bind and Serve.
  Status Listen(std::string_view address);
  void Stop();
  bool IsRunning() const;

  // Dispatches one request through middleware and routes (exposed for the server's own use),
  // then runs what waits for the end of the reply.
  void Dispatch(const RawRequest& req, HttpResponse& res);

  struct Exchange;  // one request on its way through the server

 private:
  friend struct ServerCallbacks;
  bool RunMiddleware(const RawRequest& req, HttpResponse& res) const;
  enum class Step { kMiddlewareAndRoutes, kRoutes, kNothing };
  // Runs the given steps and logs the request.
  void Answer(const RawRequest& req, HttpResponse& res, Step step);
  // The first look at a request whose head is complete: answers it at once (refusals, requests
  // without a body) or decides that its body is to be read. False: read the body.
  bool Begin(Exchange& ex);
  void LogAccess(const RawRequest& req, const HttpResponse& res, std::chrono::nanoseconds latency) const;

  Options options_;
  std::shared_ptr<ConnectionTable> connections_;
  std::vector<Middleware> middleware_;
  std::set<std::string, std::less<>> quiet_paths_;  // filled before serving, read-only after
  Router router_;
  std::vector<RouteHandler> handlers_;  // by route index
  int port_ = 0;
  int listen_fd_ = -1;
  std::string address_;
  MHD_Daemon* daemon_ = nullptr;
  mutable std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool running_ = false;
  bool stopping_ = false;
  bool stopped_ = false;  // Stop has let the running handlers finish and ended the library's daemon
  int handling_ = 0;      // requests whose handler runs or whose reply is going out
};

}  // namespace pexa
