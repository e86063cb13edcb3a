#include "platform/http_server.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"

namespace pexa {
namespace {

// One thread per connection; shutdown waits for the running ones so the server can be destroyed.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--active_ == 0) done_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int active_ = 0;
};

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    parts.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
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

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : options_(options), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port silently instead of failing.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Headers and body go out in separate writes: without this, the body waits for the peer's
  // delayed acknowledgement (about 40 ms a reply on loopback).
  server_->set_tcp_nodelay(true);
  // No server-side time-outs in practice; zero would mean "do not wait".
  server_->set_read_timeout(24 * 3600, 0);
  server_->set_write_timeout(24 * 3600, 0);
  server_->set_keep_alive_timeout(60);
  server_->set_keep_alive_max_count(1000);
  server_->set_payload_max_length(64 * 1024 * 1024);
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void HttpServer::Handle(std::string method, std::string pattern, RouteHandler handler) {
  Route route{std::move(method), {}, std::move(handler)};
  for (auto part : SplitPath(pattern)) {
    if (!part.empty() && part.front() == ':') {
      route.segments.push_back({Segment::kParam, std::string(part.substr(1))});
    } else if (!part.empty() && part.front() == '*') {
      route.segments.push_back({Segment::kCatchAll, std::string(part.substr(1))});
      break;
    } else {
      route.segments.push_back({Segment::kLiteral, std::string(part)});
    }
  }
  routes_.push_back(std::move(route));
}

const HttpServer::Route* HttpServer::Match(std::string_view method, std::string_view path,
                                           PathParams& params) const {
  if (method == "HEAD") method = "GET";
  auto parts = SplitPath(path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const auto& seg = route.segments[i];
      if (seg.kind == Segment::kCatchAll) {
        rank.push_back(seg.kind);
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::kLiteral && seg.text != parts[i]) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::kParam && parts[i].empty()) {
        ok = false;
        break;
      }
      rank.push_back(seg.kind);
    }
    if (!ok) continue;
    bool catch_all = !route.segments.empty() && route.segments.back().kind == Segment::kCatchAll;
    if (!catch_all && parts.size() != route.segments.size()) continue;
    // Lower rank (literal before parameter before catch-all, segment by segment) wins.
    if (best == nullptr || rank < best_rank) {
      best = &route;
      best_rank = std::move(rank);
    }
  }
  if (best == nullptr) return nullptr;
  size_t i = 0;
  for (const auto& seg : best->segments) {
    if (seg.kind == Segment::kParam) {
      params[seg.text] = std::string(parts[i]);
    } else if (seg.kind == Segment::kCatchAll) {
      // The rest of the path after the literal prefix, with its leading slash.
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) rest += "/" + std::string(parts[j]);
      if (rest.empty()) rest = "/";
      params[seg.text] = rest;
      break;
    }
    ++i;
  }
  return best;
}

void HttpServer::Dispatch(const httplib::Request& req, HttpResponse& res) {
  auto start = std::chrono::steady_clock::now();
  try {
    bool handled = false;
    for (const auto& mw : middleware_) {
      if (mw(req, res)) {
        handled = true;
        break;
      }
    }
    if (!handled) {
      HttpRequest request{req, {}};
      const Route* route = Match(req.method, req.path, request.params);
      if (route == nullptr) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
      } else {
        route->handler(request, res);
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
  if (options_.access_log) LogAccess(req, res, std::chrono::steady_clock::now() - start);
}

void HttpServer::LogAccess(const httplib::Request& req, const HttpResponse& res,
                           std::chrono::nanoseconds latency) const {
  double ms = std::chrono::duration<double, std::milli>(latency).count();
  // The dual-stack socket reports IPv4 peers as mapped IPv6 addresses; show them plainly.
  std::string_view client = req.remote_addr;
  if (client.starts_with("::ffff:") && client.find('.') != std::string_view::npos) client.remove_prefix(7);
  LogLine(fmt::format("[HTTP] {} | {:3} | {:10.3f}ms | {:>15} | {:<7} \"{}\"", StdLogStamp(), res.status, ms,
                      client, req.method, req.path));
}

Status HttpServer::Bind(std::string_view address) {
  auto parsed = PEXA_TRY(ParseListenAddress(address));
  address_ = std::string(address);
  std::string host = parsed.host;
  if (host.empty()) {
    // Every interface, both families where the kernel has IPv6.
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe >= 0) {
      ::close(probe);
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
  int sock = ::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    int err = errno;
    ::freeaddrinfo(info);
    return Fail(ListenError(address, "socket", err));
  }
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (info->ai_family == AF_INET6) {
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  int rc = ::bind(sock, info->ai_addr, info->ai_addrlen);
  int err = errno;
  ::close(sock);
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
  return Ok();
}

Status HttpServer::Serve() {
  if (!server_->listen_after_bind()) return Fail(fmt::format("serve {}: server stopped with an error", address_));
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
