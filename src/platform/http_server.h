#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "platform/connection_table.h"
#include "platform/error.h"
#include "platform/http_router.h"
#include "platform/json.h"

namespace pexa {

struct HttpRequest {
  const httplib::Request& raw;
  PathParams params;

  const std::string& method() const { return raw.method; }
  const std::string& path() const { return raw.path; }
  const std::string& body() const { return raw.body; }
  std::string Param(std::string_view name) const;
  std::string Query(const std::string& name) const { return raw.get_param_value(name); }
  bool HasQuery(const std::string& name) const { return raw.has_param(name); }
  std::string Header(const std::string& name) const { return raw.get_header_value(name); }
  // The socket peer's address, never a header.
  const std::string& RemoteAddr() const { return raw.remote_addr; }
};

using HttpResponse = httplib::Response;
using RouteHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Returns true when it answered the request itself; false hands it on to the routes.
using Middleware = std::function<bool(const httplib::Request&, HttpResponse&)>;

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

// An HTTP/1.1 server: one thread per connection, method + path routes where a literal segment
// beats a parameter, a middleware chain in front of the routes, an access log line per request on
// standard output, and recovery that turns an escaped exception into an empty 500.
class HttpServer {
 public:
  struct Options {
    bool access_log = true;
    // A request body above this is refused with 413 before it is read.
    size_t max_body = 1024 * 1024;
    // Connections from other hosts served at once. At the cap, the one waiting longest for a
    // request head makes room; with none waiting, the newcomer is closed.
    int max_connections = 256;
    // A connection from another host that has sent no complete request head this long after it
    // opened or after its last reply is closed.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
    // Connections one other host may hold at once, so one host cannot take every slot. Past it,
    // that host's own connection waiting longest for a head makes room, else the newcomer is closed.
    int max_connections_per_host = 32;
    // A request from another host, from its complete head to the end of its reply, ends within this.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // The kiosk's own screens reach the server over loopback and are never capped or timed out;
    // tests set this to hold loopback connections to the limits too.
    bool limit_loopback = false;
    // A request head (request line and header lines) larger than this gets 431 and the connection
    // ends; the library would otherwise keep every header line, at many times its size in memory.
    size_t max_head = 32 * 1024;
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

  // Dispatches one request through middleware and routes (exposed for the server's own use).
  void Dispatch(const httplib::Request& req, HttpResponse& res);

 private:
  bool RunMiddleware(const httplib::Request& req, HttpResponse& res) const;
  enum class Step { kMiddlewareAndRoutes, kRoutes, kNothing };
  // Runs the given steps, then logs the request and keeps the end of its reply reported.
  void Answer(const httplib::Request& req, HttpResponse& res, Step step);
  void DispatchWithBody(const httplib::Request& req, HttpResponse& res, const httplib::ContentReader& reader);
  void LogAccess(const httplib::Request& req, const HttpResponse& res, std::chrono::nanoseconds latency) const;

  Options options_;
  std::shared_ptr<ConnectionTable> connections_;
  std::unique_ptr<httplib::Server> server_;
  std::vector<Middleware> middleware_;
  std::set<std::string, std::less<>> quiet_paths_;  // filled before serving, read-only after
  Router router_;
  std::vector<RouteHandler> handlers_;  // by route index
  int port_ = 0;
  int listen_fd_ = -1;
  std::string address_;
};

}  // namespace pexa
