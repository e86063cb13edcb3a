#include "platform/http_server.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace pexa {
namespace {

// The methods the server registers a handler for (HEAD is answered as GET).
bool RoutedMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return true;
  }
  return false;
}

// Connects to the listening socket once and lets go, so the first connection the library accepts
// is known to be there: Serve() finds out at once whether accepts come through the accept hook.
void ProbeListener(int listen_fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  } else {
    return;
  }
  int sock = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno == EINPROGRESS) {
    pollfd p{sock, POLLOUT, 0};
    ::poll(&p, 1, 1000);
  }
  ::close(sock);
}

// The kernel's cap on a listen backlog; a larger request is cut to it.
int MaxListenBacklog() {
  int value = 0;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (in >> value && value > 0) return value;
  return SOMAXCONN;
}

// Go-style lower-case errno text in a listen error.
std::string ListenError(std::string_view address, std::string_view op, int err) {
  return fmt::format("listen tcp {}: {}: {}", address, op, ErrnoText(err));
}

}  // namespace

std::string HttpRequest::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void ReplyJson(HttpResponse& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpCompact(body), "application/json; charset=utf-8");
}

void ReplyJson(HttpResponse& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(DumpCompact(body), "application/json; charset=utf-8");
}

void ReplyError(HttpResponse& res, int status, std::string_view message) {
  ReplyJson(res, status, Json{{"error", message}});
}

void ReplyError(HttpResponse& res, int status, std::string_view message, std::string_view details) {
  ReplyJson(res, status, Json{{"error", message}, {"details", details}});
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", text);
  ListenAddress out;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  std::string_view port = text.substr(colon + 1);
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

void AfterReply(HttpResponse& res, std::function<void()> fn) {
  // The library runs the releaser when it is done with the response, after writing it.
  auto previous = std::move(res.content_provider_resource_releaser_);
  res.content_provider_resource_releaser_ = [previous = std::move(previous), fn = std::move(fn)](bool ok) {
    if (previous) previous(ok);
    fn();
  };
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options)
    : options_(options),
      connections_(std::make_shared<ConnectionTable>(
          ConnectionLimits{.max_connections = options.max_connections,
                           .head_timeout = options.head_timeout,
                           .limit_loopback = options.limit_loopback,
                           .max_connections_per_host = options.max_connections_per_host,
                           .request_timeout = options.request_timeout,
                           .max_head = options.max_head})),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [table = connections_] { return ConnectionTable::NewTaskQueue(table); };
  connections_->OnUnseen([this] { server_->stop(); });
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port silently instead of failing.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd_ = sock;
  });
  // Headers and body go out in separate writes: without this, the body waits for the peer's
  // delayed acknowledgement (about 40 ms a reply on loopback).
  server_->set_tcp_nodelay(true);
  // A peer that stops sending or reading mid-request for this long is dropped; long replies and
  // long-running handlers are unaffected. Zero would mean "do not wait".
  server_->set_read_timeout(120, 0);
  server_->set_write_timeout(120, 0);
  server_->set_keep_alive_timeout(60);
  server_->set_keep_alive_max_count(1000);
  server_->set_payload_max_length(options_.max_body);
  // How often the accepting thread looks for connections past the head time-out when no new
  // connection wakes it.
  auto sweep = std::clamp<std::chrono::milliseconds>(options_.head_timeout / 4, std::chrono::milliseconds(10),
                                                     std::chrono::seconds(1));
  server_->set_idle_interval(sweep.count() / 1000, (sweep.count() % 1000) * 1000);
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
  // The head is complete: the connection is busy until its reply has gone out, which the
  // response's releaser (run once the reply is written) reports.
  server_->set_pre_routing_handler([this, table = connections_](const httplib::Request& req, httplib::Response& res) {
    auto* conn = ConnectionTable::Current();
    if (conn != nullptr) {
      table->MarkBusy(*conn);
      res.content_provider_resource_releaser_ = [table, conn](bool) { table->MarkIdle(*conn); };
    }
    // Refused here, before the library reads a body it would otherwise read whole: a method no
    // route is registered for (the library accepts PRI, CONNECT and TRACE, and reads and inflates
    // their bodies without limit), and an encoded body (no client of this API sends one; the
    // library would inflate it past the body cap).
    std::string encoding = req.get_header_value("Content-Encoding");
    bool routed = RoutedMethod(req.method);
    if (routed && (encoding.empty() || encoding == "identity")) return httplib::Server::HandlerResponse::Unhandled;
    if (!routed) {
      ReplyError(res, 501, "Method not implemented");
    } else {
      ReplyError(res, 415, "Encoded request bodies are not accepted");
    }
    res.set_header("Connection", "close");
    if (conn != nullptr) table->CloseAfterReply(*conn);
    if (options_.access_log) LogAccess(req, res, std::chrono::nanoseconds(0));
    return httplib::Server::HandlerResponse::Handled;
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    DispatchWithBody(req, res, reader);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Patch(".*", with_body);
  server_->Delete(".*", with_body);
  server_->Options(".*", dispatch);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void HttpServer::LeaveOutOfAccessLog(std::string path) { quiet_paths_.insert(std::move(path)); }

void HttpServer::Handle(std::string method, std::string pattern, RouteHandler handler) {
  router_.Add(std::move(method), pattern);
  handlers_.push_back(std::move(handler));
}

bool HttpServer::RunMiddleware(const httplib::Request& req, HttpResponse& res) const {
  for (const auto& mw : middleware_) {
    if (mw(req, res)) return true;
  }
  return false;
}

void HttpServer::Dispatch(const httplib::Request& req, HttpResponse& res) {
  Answer(req, res, Step::kMiddlewareAndRoutes);
}

void HttpServer::Answer(const httplib::Request& req, HttpResponse& res, Step step) {
  auto start = std::chrono::steady_clock::now();
  // A handler may install a releaser of its own (a streamed file): keep reporting the end of the
  // reply after it.
  auto done = std::move(res.content_provider_resource_releaser_);
  res.content_provider_resource_releaser_ = nullptr;
  try {
    bool answered = step == Step::kNothing || (step == Step::kMiddlewareAndRoutes && RunMiddleware(req, res));
    if (!answered) {
      HttpRequest request{req, {}};
      auto route = router_.Match(req.method, req.path, request.params);
      if (!route) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
      } else {
        handlers_[*route](request, res);
      }
    }
  } catch (const std::exception& e) {
    StdLog(fmt::format("[Recovery] panic recovered: {} {}: {}", req.method, req.path, e.what()));
    res = HttpResponse{};
    res.status = 500;
  } catch (...) {
    StdLog(fmt::format("[Recovery] panic recovered: {} {}: unknown exception", req.method, req.path));
    res = HttpResponse{};
    res.status = 500;
  }
  if (done) {
    auto own = std::move(res.content_provider_resource_releaser_);
    res.content_provider_resource_releaser_ = [own = std::move(own), done = std::move(done)](bool ok) {
      if (own) own(ok);
      done(ok);
    };
  }
  if (options_.access_log) LogAccess(req, res, std::chrono::steady_clock::now() - start);
}

void HttpServer::DispatchWithBody(const httplib::Request& req, HttpResponse& res,
                                  const httplib::ContentReader& reader) {
  // The library reads a body only when asked: decide here whether it is worth reading.
  std::string encoding = req.get_header_value("Transfer-Encoding");
  std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](unsigned char c) { return std::tolower(c); });
  bool chunked = encoding.find("chunked") != std::string::npos;
  bool has_length = req.has_header("Content-Length");
  std::string length_text = req.get_header_value("Content-Length");
  bool bad_length = has_length && (length_text.empty() || length_text.size() > 18 ||
                                   length_text.find_first_not_of("0123456789") != std::string::npos);
  std::uint64_t length = bad_length || !has_length ? 0 : std::stoull(length_text);
  bool body_waiting = chunked || bad_length || length > 0;
  auto refuse = [&](int status, std::string_view message) {
    if (!message.empty()) ReplyError(res, status, message);
    res.status = status;
    // The body stays unread: the connection ends after this reply instead of reading it as the
    // next request.
    if (auto* conn = ConnectionTable::Current(); body_waiting && conn != nullptr) {
      connections_->CloseAfterReply(*conn);
    }
  };

  // Middleware first, so a request it refuses costs no more than its head.
  auto done = std::move(res.content_provider_resource_releaser_);
  bool answered = false;
  try {
    answered = RunMiddleware(req, res);
  } catch (...) {
    res = HttpResponse{};
    res.status = 500;
    answered = true;
  }
  res.content_provider_resource_releaser_ = std::move(done);
  if (answered) {
    if (body_waiting) refuse(res.status, {});
    return Answer(req, res, Step::kNothing);
  }
  // A path with no route for its method is answered before its body is read, so a body that
  // trickles in cannot hold the connection.
  PathParams unused;
  if (!router_.Match(req.method, req.path, unused)) {
    refuse(404, {});
    res.set_content("404 page not found", "text/plain");
    return Answer(req, res, Step::kNothing);
  }
  if (bad_length) {
    refuse(400, "Invalid Content-Length");
    return Answer(req, res, Step::kNothing);
  }
  if (!chunked && length > options_.max_body) {
    refuse(413, fmt::format("Request body too large (limit {} bytes)", options_.max_body));
    return Answer(req, res, Step::kNothing);
  }
  // Without a length or chunked coding an HTTP/1.1 request has no body; the library would wait
  // for the connection to close instead.
  if (body_waiting) {
    auto& request = const_cast<httplib::Request&>(req);  // the library's own request, ours to fill
    // Read the bytes as they are whatever the declared type: the library would parse a form
    // (refusing one over 8 KB) or a multipart body on its own.
    auto type = request.headers.find("Content-Type");
    std::string saved_type;
    bool had_type = type != request.headers.end();
    if (had_type) {
      saved_type = type->second;
      request.headers.erase(type);
    }
    std::string body;
    bool too_large = false;
    bool ok = reader([&](const char* data, size_t n) {
      if (body.size() + n > options_.max_body) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (had_type) request.headers.emplace("Content-Type", saved_type);
    if (!ok) {
      if (too_large) {
        refuse(413, fmt::format("Request body too large (limit {} bytes)", options_.max_body));
      } else {
        refuse(400, "Failed to read request body");
      }
      return Answer(req, res, Step::kNothing);
    }
    request.body = std::move(body);
  }
  Answer(req, res, Step::kRoutes);
}

void HttpServer::LogAccess(const httplib::Request& req, const HttpResponse& res,
                           std::chrono::nanoseconds latency) const {
  if (quiet_paths_.contains(req.path)) return;
  double ms = std::chrono::duration<double, std::milli>(latency).count();
  // The dual-stack socket reports IPv4 peers as mapped IPv6 addresses; show them plainly.
  std::string_view client = req.remote_addr;
  if (client.starts_with("::ffff:") && client.find('.') != std::string_view::npos) client.remove_prefix(7);
  LogLine(fmt::format("[HTTP] {} | {:3} | {:10.3f}ms | {:>15} | {:<7} \"{}\"", StdLogStamp(), res.status, ms, client,
                      req.method, req.path));
}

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
  // Probe the address ourselves first: the library only reports failure, not why.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* info = nullptr;
  std::string port_text = std::to_string(parsed.port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &info); rc != 0) {
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  UniqueFd sock(::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    int err = errno;
    ::freeaddrinfo(info);
    return Fail(ListenError(address, "socket", err));
  }
  int yes = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (info->ai_family == AF_INET6) {
    int no = 0;
    ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  int rc = ::bind(sock.get(), info->ai_addr, info->ai_addrlen);
  int err = errno;
  sock.reset();
  ::freeaddrinfo(info);
  if (rc != 0 && parsed.port != 0) return Fail(ListenError(address, "bind", err));

  if (parsed.port == 0) {
    int port = server_->bind_to_any_port(host);
    if (port < 0) return Fail(ListenError(address, "bind", EADDRINUSE));
    port_ = port;
  } else {
    if (!server_->bind_to_port(host, parsed.port)) return Fail(ListenError(address, "bind", EADDRINUSE));
    port_ = parsed.port;
  }
  // The library listens with a backlog of 5, compiled into it: a burst of connections beyond
  // that waits for SYN retries. Listening again raises it to the system's maximum.
  if (listen_fd_ >= 0) ::listen(listen_fd_, MaxListenBacklog());
  return Ok();
}

Status HttpServer::Serve() {
  if (listen_fd_ >= 0) ProbeListener(listen_fd_);
  bool ok = server_->listen_after_bind();
  if (connections_->Unseen()) {
    return Fail(
        fmt::format("serve {}: connections are accepted without the server seeing them, so its connection "
                    "limits would not hold",
                    address_));
  }
  if (!ok) return Fail(fmt::format("serve {}: server stopped with an error", address_));
  return Ok();
}

Status HttpServer::Listen(std::string_view address) {
  PEXA_TRY(Bind(address));
  return Serve();
}

void HttpServer::Stop() {
  if (server_) server_->stop();
}

bool HttpServer::IsRunning() const { return server_ && server_->is_running(); }

}  // namespace pexa
