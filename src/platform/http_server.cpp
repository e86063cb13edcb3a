#include "platform/http_server.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"

namespace pexa {
namespace {

// The socket the last accept() or accept4() on this thread returned (see below).
thread_local int t_accepted_fd = -1;

// recv() as the kernel gives it, for the server's own reads.
ssize_t RawRecv(int fd, void* buf, size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

}  // namespace

// Counts what a connection thread of the server receives while it waits for a request head; gives
// what the caller may take of `got` (0 ends the connection).
ssize_t CountHeadBytes(int fd, ssize_t got);

}  // namespace pexa

// The server library accepts connections itself and hands the task queue only a closure, so
// the queue could neither see who connected nor close a connection it cannot serve. These
// definitions take the place of the C library's for the whole program (the library calls accept
// up to 0.16.1 and accept4 from 0.16.2): they mark every accepted socket close-on-exec and tell
// the accepting thread's task queue which socket it is about to be given. Serve() checks at start
// that the library's accepts come through here.
extern "C" int accept4(int fd, sockaddr* __restrict addr, socklen_t* __restrict len, int flags) {
  int sock = static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags | SOCK_CLOEXEC));
  pexa::t_accepted_fd = sock;
  return sock;
}

extern "C" int accept(int fd, sockaddr* __restrict addr, socklen_t* __restrict len) { return accept4(fd, addr, len, 0); }

// The library keeps every header line of a request head in memory, however many: reads of a
// connection waiting for a head are counted here, and a head past the limit ends the connection.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  ssize_t got = pexa::RawRecv(fd, buf, n, flags);
  if (got > 0 && (flags & MSG_PEEK) == 0) got = pexa::CountHeadBytes(fd, got);
  return got;
}

namespace pexa {

// The connections being served, with what each is doing: the cap and the head time-out act on
// it. Each connection runs on a thread of its own.
struct HttpServer::ConnectionTable {
  struct Conn {
    int fd = -1;  // our duplicate: keeps the socket's number ours until the connection ends
    int socket = -1;  // the library's number for it
    std::string host;  // the peer's address
    bool limited = false;  // counted against the caps and subject to the time-outs
    bool closing = false;  // shut down by us; no longer counted
    bool busy = false;     // between a complete head and the end of its reply
    bool close_after_reply = false;  // the request's body was left unread
    std::chrono::steady_clock::time_point idle_since;
    std::chrono::steady_clock::time_point busy_since;
    // Touched only by the connection's own thread:
    size_t head_bytes = 0;  // received since the connection last waited for a head
    bool draining = false;  // its reads are no request's
  };
  using Clock = std::chrono::steady_clock;

  explicit ConnectionTable(const Options& o) : options(o) {}

  // A new connection; false when the caps leave no room for it.
  bool Admit(int fd, std::list<Conn>::iterator& out) {
    std::string host;
    bool loopback = PeerAddress(fd, host);
    bool limited = options.limit_loopback || !loopback;
    std::lock_guard lock(mu);
    SweepLocked(Clock::now());
    if (limited) {
      int same_host = 0;
      for (const auto& c : conns) same_host += c.limited && !c.closing && c.host == host;
      if (same_host >= options.max_connections_per_host && !EvictOldestIdleLocked(&host)) return false;
      if (counted >= options.max_connections && !EvictOldestIdleLocked(nullptr)) return false;
    }
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    Conn conn;
    conn.fd = dup;
    conn.socket = fd;
    conn.host = std::move(host);
    conn.limited = limited;
    conn.idle_since = Clock::now();
    out = conns.insert(conns.end(), std::move(conn));
    if (limited) ++counted;
    ++threads;
    return true;
  }

  void Finish(std::list<Conn>::iterator it) {
    std::lock_guard lock(mu);
    ::close(it->fd);
    if (it->limited && !it->closing) --counted;
    conns.erase(it);
    if (--threads == 0) done.notify_all();
  }

  void MarkBusy(Conn& c) {
    std::lock_guard lock(mu);
    c.busy = true;
    c.busy_since = Clock::now();
  }

  // The reply has gone out. A body left unread is drained briefly and the connection closed, so
  // the rest of it is never read as a request.
  void MarkIdle(Conn& c) {
    bool close = false;
    {
      std::lock_guard lock(mu);
      c.busy = false;
      c.idle_since = Clock::now();
      close = std::exchange(c.close_after_reply, false);
    }
    c.head_bytes = 0;
    if (close) {
      c.draining = true;
      CloseAfterDrain(c.fd);
    }
  }

  // A head past the limit: answer 431 on the socket itself and end the connection.
  void RefuseHead(Conn& c) {
    c.draining = true;
    static constexpr std::string_view kBody = R"({"error":"Request header fields too large"})";
    std::string reply = fmt::format(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        kBody.size(), kBody);
    (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    CloseAfterDrain(c.fd);
  }

  // Closes connections past the head time-out; runs on the accepting thread.
  void Sweep() {
    std::lock_guard lock(mu);
    SweepLocked(Clock::now());
  }

  // Called when the server stops: connections waiting for a request are closed at once.
  void CloseIdle() {
    std::lock_guard lock(mu);
    for (auto& c : conns) {
      if (!c.busy) ShutDownLocked(c);
    }
  }

  void WaitAllDone() {
    std::unique_lock lock(mu);
    done.wait(lock, [this] { return threads == 0; });
  }

  // The peer's address as text (an IPv4 peer of a dual-stack socket as IPv4); true for loopback.
  static bool PeerAddress(int fd, std::string& host) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
      const in_addr& a = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr;
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      host = text;
      return (ntohl(a.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        host = text;
        return a.s6_addr[12] == 127;
      }
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
      host = text;
      return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
  }

  static void CloseAfterDrain(int fd) {
    // Our reply is complete: end our side, then read and drop what the client still sends for
    // a moment, so it sees the reply rather than a reset.
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    char buf[16384];
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) break;
      ssize_t n = RawRecv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void ShutDownLocked(Conn& c) {
    if (c.closing) return;
    c.closing = true;
    if (c.limited) --counted;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  void SweepLocked(Clock::time_point now) {
    for (auto& c : conns) {
      if (!c.limited || c.closing) continue;
      if (c.busy ? now - c.busy_since >= options.request_timeout : now - c.idle_since >= options.head_timeout) {
        ShutDownLocked(c);
      }
    }
  }

  // Closes the connection waiting longest for a head, of `host` when given; false when none waits.
  bool EvictOldestIdleLocked(const std::string* host) {
    Conn* oldest = nullptr;
    for (auto& c : conns) {
      if (c.limited && !c.busy && !c.closing && (host == nullptr || c.host == *host) &&
          (oldest == nullptr || c.idle_since < oldest->idle_since)) {
        oldest = &c;
      }
    }
    if (oldest == nullptr) return false;
    ShutDownLocked(*oldest);
    return true;
  }

  const Options options;
  std::mutex mu;  // guards everything below and each Conn's fields (but those of its own thread)
  std::condition_variable done;
  std::list<Conn> conns;
  int counted = 0;  // limited connections not being closed
  int threads = 0;
  // A connection reached the task queue without passing accept4() above: the limits do not hold.
  std::atomic<bool> unseen{false};
  std::function<void()> stop_server;
};

namespace {

thread_local HttpServer::ConnectionTable::Conn* t_conn = nullptr;
thread_local HttpServer::ConnectionTable* t_table = nullptr;

}  // namespace

ssize_t CountHeadBytes(int fd, ssize_t got) {
  auto* conn = t_conn;
  if (conn == nullptr || fd != conn->socket || conn->busy || conn->draining) return got;
  conn->head_bytes += static_cast<size_t>(got);
  if (conn->head_bytes <= t_table->options.max_head) return got;
  t_table->RefuseHead(*conn);
  return 0;
}

namespace {

// One thread per connection, within the table's limits. A connection that cannot be served (no
// room under the cap, no thread to be had) is shut down and handed to the library on this
// thread, which then finds it closed and releases it at once: the process never dies of it.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<HttpServer::ConnectionTable> table) : table_(std::move(table)) {}

  void enqueue(std::function<void()> fn) override {
    int fd = std::exchange(t_accepted_fd, -1);
    std::list<HttpServer::ConnectionTable::Conn>::iterator conn;
    bool tracked = fd >= 0;
    if (!tracked && !table_->unseen.exchange(true)) {
      StdLog("[HTTP] a connection was accepted without the server seeing it: its connection limits do not hold; "
             "stopping");
      if (table_->stop_server) table_->stop_server();
    }
    if (tracked && !table_->Admit(fd, conn)) {
      ::shutdown(fd, SHUT_RDWR);
      fn();
      return;
    }
    // Shared, so the closure is still here to run when no thread can be had.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([table = table_, conn, tracked, task] {
        if (tracked) t_conn = &*conn;
        t_table = table.get();
        (*task)();
        t_conn = nullptr;
        if (tracked) table->Finish(conn);
      }).detach();
    } catch (const std::system_error&) {
      // Every accepted socket is tracked (see accept() above); an untracked one could only be
      // served here, holding up every other connection.
      if (!tracked) return (*task)();
      // Out of threads: this connection goes, and the longest-idle one from another host too,
      // so the next comer can get a thread.
      ::shutdown(fd, SHUT_RDWR);
      {
        std::lock_guard lock(table_->mu);
        table_->EvictOldestIdleLocked(nullptr);
      }
      (*task)();
      table_->Finish(conn);
    }
  }

  void on_idle() override { table_->Sweep(); }

  void shutdown() override {
    table_->CloseIdle();
    table_->WaitAllDone();
  }

 private:
  std::shared_ptr<HttpServer::ConnectionTable> table_;
};

// The methods the server registers a handler for (HEAD is answered as GET).
bool RoutedMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return true;
  }
  return false;
}

// Connects to the listening socket once and lets go, so the first connection the library accepts
// is known to be there: Serve() finds out at once whether accepts come through accept4() above.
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

void AfterReply(HttpResponse& res, std::function<void()> fn) {
  // The library runs the releaser when it is done with the response, after writing it.
  auto previous = std::move(res.content_provider_resource_releaser_);
  res.content_provider_resource_releaser_ = [previous = std::move(previous), fn = std::move(fn)](bool ok) {
    if (previous) previous(ok);
    fn();
  };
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

HttpServer::HttpServer(Options options)
    : options_(options),
      connections_(std::make_shared<ConnectionTable>(options)),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [table = connections_] { return new ThreadPerConnection(table); };
  connections_->stop_server = [this] { server_->stop(); };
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
  server_->set_pre_routing_handler([this, table = connections_](const httplib::Request& req,
                                                                 httplib::Response& res) {
    if (auto* conn = t_conn) {
      table->MarkBusy(*conn);
      res.content_provider_resource_releaser_ = [table, conn](bool) { table->MarkIdle(*conn); };
    }
    // Refused here, before the library reads a body it would otherwise read whole: a method no
    // route is registered for (the library accepts PRI, CONNECT and TRACE, and reads and inflates
    // their bodies without limit), and an encoded body (no client of this API sends one; the
    // library would inflate it past the body cap).
    std::string encoding = req.get_header_value("Content-Encoding");
    if (RoutedMethod(req.method) && (encoding.empty() || encoding == "identity")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!RoutedMethod(req.method)) {
      ReplyError(res, 501, "Method not implemented");
    } else {
      ReplyError(res, 415, "Encoded request bodies are not accepted");
    }
    res.set_header("Connection", "close");
    if (auto* conn = t_conn) {
      std::lock_guard lock(table->mu);
      conn->close_after_reply = true;
    }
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
    if (body_waiting && t_conn != nullptr) {
      std::lock_guard lock(connections_->mu);
      t_conn->close_after_reply = true;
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
  if (Match(req.method, req.path, unused) == nullptr) {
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
  // The library listens with a backlog of 5, compiled into it: a burst of connections beyond
  // that waits for SYN retries. Listening again raises it to the system's maximum.
  if (listen_fd_ >= 0) ::listen(listen_fd_, MaxListenBacklog());
  return Ok();
}

Status HttpServer::Serve() {
  if (listen_fd_ >= 0) ProbeListener(listen_fd_);
  bool ok = server_->listen_after_bind();
  if (connections_->unseen) {
    return Fail(fmt::format("serve {}: connections are accepted without the server seeing them, so its connection "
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
