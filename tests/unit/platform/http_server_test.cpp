#include "platform/http_server.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netns.h"
#include "platform/files.h"
#include "platform/static_file.h"
#include "test_support.h"

namespace pexa {
namespace {

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    ASSERT_TRUE(server_.Bind("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
    ASSERT_TRUE(testing::Eventually([&] { return server_.IsRunning(); }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(5)));
  }
  void TearDown() override {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  testing::HttpReply Call(const std::string& method, const std::string& path) {
    return testing::HttpCall("127.0.0.1", server_.Port(), method, path);
  }
  HttpServer server_{HttpServer::Options{.access_log = false}};
  std::thread thread_;
};

TEST_F(HttpServerTest, LiteralSegmentsBeatParametersWhateverTheOrder) {
  auto echo = [](std::string tag) {
    return [tag](const HttpRequest& req, HttpResponse& res) {
      std::string body = tag;
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      res.SetContent(body, "text/plain");
    };
  };
  server_.Get("/api/orders/:id", echo("one"));
  server_.Get("/api/orders/status", echo("status"));
  server_.Get("/api/orders", echo("list"));
  server_.Get("/resources/*path", echo("res"));
  server_.Get("/resources/special", echo("special"));
  server_.Post("/api/orders/:id", echo("post"));
  StartServer();
  const std::pair<const char*, const char*> cases[] = {
      {"/api/orders/7", "one id=7"},
      {"/api/orders/status", "status"},
      {"/api/orders", "list"},
      {"/resources/images/a.png", "res path=/images/a.png"},
      {"/resources/", "res path=/"},
      {"/resources/special", "special"},
      {"/resources/special/x", "res path=/special/x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Call("GET", path).body, want) << path;
  EXPECT_EQ(Call("GET", "/api/orders/7/extra").status, 404);
  EXPECT_EQ(Call("GET", "/api/orders/").status, 404);
  EXPECT_EQ(Call("POST", "/api/orders/9").body, "post id=9");
  auto missing = Call("DELETE", "/api/orders/9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
}

TEST_F(HttpServerTest, MiddlewareRunsFirstAndCanAnswer) {
  server_.Use([](const RawRequest& req, HttpResponse& res) {
    if (req.path != "/blocked") return false;
    res.status = 418;
    return true;
  });
  server_.Get("/blocked", [](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  server_.Get("/open", [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
  StartServer();
  EXPECT_EQ(Call("GET", "/blocked").status, 418);
  EXPECT_EQ(Call("GET", "/open").status, 204);
}

TEST_F(HttpServerTest, EscapedExceptionBecomesEmpty500AndServerKeepsRunning) {
  server_.Get("/boom", [](const HttpRequest&, HttpResponse& res) {
    res.SetContent("partial", "text/plain");
    throw std::runtime_error("secret detail");
  });
  server_.Get("/fine", [](const HttpRequest&, HttpResponse& res) { res.SetContent("ok", "text/plain"); });
  StartServer();
  auto boom = Call("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  for (const auto& [k, v] : boom.headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  EXPECT_EQ(Call("GET", "/fine").body, "ok");
}

TEST_F(HttpServerTest, ClientsAreServedAtOnceNoneWaitsForAnother) {
  // Each handler waits until all clients are inside at once: with a fixed pool smaller than the
  // number of clients they could never all get in, and the wait would run out.
  constexpr int kClients = 16;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int peak = 0;
  server_.Get("/slow", [&](const HttpRequest&, HttpResponse& res) {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++inside);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return peak == kClients; });
    --inside;
    res.status = 200;
  });
  StartServer();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this] { EXPECT_EQ(Call("GET", "/slow").status, 200); });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(peak, kClients);
}

// ---- Raw connections: what one client can make the server do ----

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What ReadReply read past a reply, by socket, for the next reply on it.
std::map<int, std::string> g_unread;

int ConnectTo(int port, bool nonblocking = false, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  g_unread.erase(fd);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct RawReply {
  int status = 0;
  std::string head;   // lower case
  size_t length = 0;  // Content-Length
  std::string body;
  bool complete = false;
};

// Reads one reply (head and Content-Length body, or only the head) within the time given.
RawReply ReadReply(int fd, std::chrono::milliseconds timeout, bool head_only = false) {
  auto& rest = g_unread;
  RawReply reply;
  std::string data = std::exchange(rest[fd], {});
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = data.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t length = 0;
      if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      size_t body = head_only ? 0 : length;
      if (data.size() >= head_end + 4 + body) {
        reply.status = std::stoi(data.substr(9, 3));
        reply.head = head;
        reply.length = length;
        reply.body = data.substr(head_end + 4, body);
        reply.complete = true;
        rest[fd] = data.substr(head_end + 4 + body);
        return reply;
      }
    }
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// Whether the server ends the connection (end of file or reset) within the time given.
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

class RawHttpServerTest : public ::testing::Test {
 protected:
  void StartServer(HttpServer::Options options, const std::string& address = "127.0.0.1:0") {
    server_ = std::make_unique<HttpServer>(options);
    server_->Use([](const RawRequest& req, HttpResponse& res) {
      if (req.path != "/guarded") return false;
      ReplyError(res, 403, "refused");
      return true;
    });
    // Answers with the size of the body it got.
    auto echo = [](const HttpRequest& req, HttpResponse& res) {
      res.SetContent(std::to_string(req.Body().size()), "text/plain");
    };
    server_->Post("/echo", echo);
    server_->Post("/guarded", echo);
    server_->Get("/hello", [](const HttpRequest&, HttpResponse& res) { res.SetContent("hello", "text/plain"); });
    server_->Get("/wait", [this](const HttpRequest&, HttpResponse& res) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [this] { return released_; });
      res.SetContent("waited", "text/plain");
    });
    // A reply that takes longer to write than the head time-out.
    server_->Get("/long", [](const HttpRequest&, HttpResponse& res) {
      res.SetContentProvider(10 * 4096, "application/octet-stream", [](size_t offset, size_t, DataSink& sink) {
        std::this_thread::sleep_for(100ms);
        std::string chunk(4096, static_cast<char>('a' + offset / 4096));
        return sink.Write(chunk.data(), chunk.size());
      });
    });
    // A file and an in-memory body of the same size, for ranges.
    file_.emplace("pexa-http-server");
    file_path_ = file_->Path() + "/data.bin";
    content_ = std::string(64 * 1024, 'd');
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    WriteFileAtomic(file_path_, content_, 0644);
    server_->Get("/file", [this](const HttpRequest& req, HttpResponse& res) { ServeFile(req.raw, res, file_path_); });
    server_->Get("/memory", [this](const HttpRequest&, HttpResponse& res) { res.SetContent(content_, "text/plain"); });
    // How many of the server's sockets (the listener's port, either end) child programs would inherit.
    server_->Get("/fds", [this](const HttpRequest&, HttpResponse& res) {
      int inherited = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != server_->Port()) continue;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++inherited;
      }
      res.SetContent(std::to_string(inherited), "text/plain");
    });
    ASSERT_TRUE(server_->Bind(address));
    thread_ = std::thread([this] { (void)server_->Serve(); });
    ASSERT_TRUE(testing::Eventually([&] { return server_->IsRunning(); }, 60s, 5ms));
  }
  void TearDown() override {
    Release();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int Open(const char* from = nullptr) {
    int fd = ConnectTo(server_->Port(), false, from);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::optional<testing::TempDir> file_;
  std::string file_path_;
  std::string content_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(RawHttpServerTest, RequestWithoutLengthOrChunkingHasAnEmptyBody) {
  StartServer({.access_log = false});
  int fd = Open();
  // The connection stays open: the reply must not wait for it to close.
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: k\r\n\r\n"));
  auto reply = ReadReply(fd, 5s);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "0");
  // And it is still good for the next request.
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: k\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(ReadReply(fd, 5s).body, "3");
}

TEST_F(RawHttpServerTest, BodiesAreBoundedAndRefusedBeforeTheyAreRead) {
  StartServer({.access_log = false, .max_body = 64 * 1024});
  struct Case {
    const char* name;
    std::string request;  // sent as it stands; the body (if any) is never completed
    int status;           // 0: no reply
    const char* body_has;
    bool closes;
  };
  std::string form(20000, 'f');
  std::string flood;
  while (flood.size() < 40000) flood += "X-Flood: 0123456789\r\n";
  const Case cases[] = {
      {"declared length over the cap", "POST /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413, "too large",
       true},
      {"guarded path with a huge body",
       "POST /guarded HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n" + std::string(100000, 'x'), 403, "refused", true},
      // No reply can go out before a body's end: the connection ends unanswered.
      {"chunked past the cap",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'c') +
           "\r\n10000\r\n" + std::string(65536, 'c') + "\r\n",
       0, "", true},
      {"invalid length", "POST /echo HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400, "Content-Length", true},
      {"form-typed body over 8 KB under the cap",
       "POST /echo HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 20000\r\n\r\n" + form,
       200, "20000", false},
      // The library accepts these methods and would read (and inflate) their bodies whole.
      {"a method without a route, with a gzip body",
       "PRI /echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 600000\r\n\r\n" + std::string(1000, 'z'), 501,
       "not implemented", true},
      {"a method without a route, chunked",
       "TRACE /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(1000, 'c'), 501,
       "not implemented", true},
      {"an encoded body on a route",
       "POST /echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 50000\r\n\r\n" + std::string(10, 'z'), 415,
       "not accepted", true},
      {"a path with no route for its method, its body trickling",
       "POST /nowhere HTTP/1.1\r\nContent-Length: 60000\r\n\r\n0123456789", 404, "404 page not found", true},
      {"a head past the limit", "GET /hello HTTP/1.1\r\n" + flood + "\r\n", 431, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Open();
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    auto reply = ReadReply(fd, 5s);
    ASSERT_EQ(reply.complete, c.status != 0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.body_has), std::string::npos) << reply.body;
    if (c.closes) {
      // The unread rest of the body is never taken for a request: the connection ends.
      EXPECT_TRUE(ClosedWithin(fd, 5s));
    } else {
      ASSERT_TRUE(SendAll(fd, "GET /hello HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(ReadReply(fd, 5s).body, "hello");
    }
  }
}

TEST_F(RawHttpServerTest, BurstsWaitInTheBacklogNotForRetries) {
  // Nobody accepts yet: every connection of a burst must still complete at once.
  server_ = std::make_unique<HttpServer>(HttpServer::Options{.access_log = false});
  ASSERT_TRUE(server_->Bind("127.0.0.1:0"));
  constexpr int kBurst = 40;
  std::vector<pollfd> polls;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ConnectTo(server_->Port(), /*nonblocking=*/true);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    polls.push_back({fd, POLLOUT, 0});
  }
  std::this_thread::sleep_for(300ms);
  ::poll(polls.data(), polls.size(), 0);
  int connected = 0;
  for (const auto& p : polls) {
    int err = -1;
    socklen_t len = sizeof err;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if ((p.revents & POLLOUT) && err == 0) ++connected;
  }
  EXPECT_EQ(connected, kBurst);
}

TEST_F(RawHttpServerTest, SilentConnectionsAreClosedButSlowWorkIsNot) {
  StartServer({.access_log = false, .head_timeout = 300ms, .limit_loopback = true});
  int silent = Open();
  int trickle = Open();
  int idle_after_reply = Open();
  ASSERT_TRUE(SendAll(idle_after_reply, "GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadReply(idle_after_reply, 5s).body, "hello");
  // A head sent a byte at a time never completes in time.
  std::thread slow([&] {
    for (char c : std::string("GET /hello HTTP/1.1\r\nX-Slow: yes")) {
      if (!SendAll(trickle, std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(ClosedWithin(silent, 3s));
  EXPECT_TRUE(ClosedWithin(trickle, 3s));
  EXPECT_TRUE(ClosedWithin(idle_after_reply, 3s));
  slow.join();

  // A reply that takes a second to write and a handler that takes a second to answer both finish.
  int long_reply = Open();
  ASSERT_TRUE(SendAll(long_reply, "GET /long HTTP/1.1\r\n\r\n"));
  int long_handler = Open();
  ASSERT_TRUE(SendAll(long_handler, "GET /wait HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(WaitForWaiting(1));
  std::thread release([this] {
    std::this_thread::sleep_for(1s);
    Release();
  });
  auto reply = ReadReply(long_reply, 10s);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.body.size(), 10u * 4096);
  EXPECT_EQ(ReadReply(long_handler, 10s).body, "waited");
  release.join();
}

TEST_F(RawHttpServerTest, ConnectionCapMakesRoomFromIdleConnections) {
  StartServer({.access_log = false, .max_connections = 4, .limit_loopback = true});
  // Far more idle connections than the cap: the ones waiting longest make room, and requests on
  // new connections are served.
  for (int i = 0; i < 20; ++i) ASSERT_GE(Open(), 0);
  for (int i = 0; i < 3; ++i) {
    int fd = Open();
    ASSERT_TRUE(SendAll(fd, "GET /hello HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadReply(fd, 5s).body, "hello");
  }
  // With every slot busy, a newcomer is closed rather than queued behind them.
  // One at a time: a connection whose head the server has not read yet is idle, and may make room
  // for the next one.
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(Open());
    ASSERT_TRUE(SendAll(busy.back(), "GET /wait HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitForWaiting(i + 1));
  }
  int late = Open();
  EXPECT_TRUE(ClosedWithin(late, 5s));
  Release();
  // Their replies out, they wait idle, and make room again (once the server has put them back to
  // waiting, a moment after the replies went out).
  for (int fd : busy) EXPECT_EQ(ReadReply(fd, 5s).body, "waited");
  EXPECT_TRUE(testing::Eventually(
      [&] {
        int after = Open();
        return SendAll(after, "GET /hello HTTP/1.1\r\n\r\n") && ReadReply(after, 5s).body == "hello";
      },
      30s));
}

// One host cannot take every slot: past its own cap its connections make room among themselves,
// while another host still gets in.
TEST_F(RawHttpServerTest, OneHostHoldsAtMostItsShareOfConnections) {
  StartServer({.access_log = false, .max_connections = 8, .max_connections_per_host = 3, .limit_loopback = true});
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Open("127.0.0.1"));
    ASSERT_TRUE(SendAll(busy.back(), "GET /wait HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitForWaiting(i + 1));
  }
  int fourth = Open("127.0.0.1");
  EXPECT_TRUE(ClosedWithin(fourth, 5s));
  int other = Open("127.0.0.2");
  ASSERT_TRUE(SendAll(other, "GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadReply(other, 5s).body, "hello");
  Release();
  for (int fd : busy) EXPECT_EQ(ReadReply(fd, 5s).body, "waited");
  // Idle now (a moment after their replies), its own oldest connections make room for the host's
  // newcomers.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        int again = Open("127.0.0.1");
        return SendAll(again, "GET /hello HTTP/1.1\r\n\r\n") && ReadReply(again, 5s).body == "hello";
      },
      30s));
}

// A request from another host ends by its deadline, whether its body trickles in or its handler
// takes long.
TEST_F(RawHttpServerTest, ARequestFromAnotherHostHasADeadline) {
  StartServer({.access_log = false, .request_timeout = 500ms, .limit_loopback = true});
  int trickle = Open();
  ASSERT_TRUE(SendAll(trickle, "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
  int slow = Open();
  ASSERT_TRUE(SendAll(slow, "GET /wait HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(ClosedWithin(trickle, 5s));
  EXPECT_TRUE(ClosedWithin(slow, 5s));
  Release();
}

// Ranges never make a reply larger than the content: several ranges of an in-memory body get the
// whole body, and a file's many small ranges the whole file (the part heads would outweigh them).
TEST_F(RawHttpServerTest, RangesCostNoMoreThanTheContent) {
  StartServer({.access_log = false});
  std::string dashes = "bytes=";
  std::string zeros = "bytes=";
  for (int i = 0; i < 4000; ++i) {
    dashes += "-,";
    zeros += "0-0,";
  }
  struct Case {
    const char* method;
    const char* path;
    std::string range;
    int status;
    const char* type_has;  // in Content-Type
  };
  const Case cases[] = {
      {"GET", "/memory", dashes, 200, "text/plain"},
      {"HEAD", "/memory", dashes, 200, "text/plain"},
      {"GET", "/memory", zeros, 200, "text/plain"},
      {"HEAD", "/memory", zeros, 200, "text/plain"},
      {"GET", "/memory", "bytes=10-19", 206, "text/plain"},
      {"GET", "/memory", "bytes=0-0,2-2", 200, "text/plain"},
      {"GET", "/file", zeros, 200, "text/plain"},
      {"HEAD", "/file", zeros, 200, "text/plain"},
      {"GET", "/file", dashes, 416, nullptr},
      {"HEAD", "/file", dashes, 416, nullptr},
      {"GET", "/file", "bytes=0-0,2-2", 206, "multipart/byteranges; boundary="},
      {"GET", "/file", "bytes=10-19", 206, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.range.substr(0, 20));
    int fd = Open();
    ASSERT_TRUE(SendAll(fd, fmt::format("{} {} HTTP/1.1\r\nHost: k\r\nRange: {}\r\n\r\n", c.method, c.path, c.range)));
    auto reply = ReadReply(fd, 10s, c.method == std::string("HEAD"));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_LE(reply.length, content_.size());
    if (c.type_has)
      EXPECT_NE(reply.head.find(std::string("content-type: ") + c.type_has), std::string::npos) << reply.head;
    if (c.status == 200 && c.method == std::string("GET")) EXPECT_EQ(reply.body, content_);
    if (c.range == "bytes=10-19") {
      EXPECT_EQ(reply.body, content_.substr(10, 10));
      EXPECT_NE(reply.head.find("content-range: bytes 10-19/65536"), std::string::npos) << reply.head;
    }
    if (c.status == 206 && c.range == "bytes=0-0,2-2") {
      EXPECT_NE(reply.body.find("Content-Range: bytes 0-0/65536\r\nContent-Type: text/plain; charset=utf-8\r\n\r\na"),
                std::string::npos);
      EXPECT_NE(reply.body.find("Content-Range: bytes 2-2/65536\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nc"),
                std::string::npos);
    }
  }
}

// Requests sent back to back on one connection are all answered, in order, and so is a request
// whose client has closed its sending side.
TEST_F(RawHttpServerTest, PipelinedAndHalfClosedRequestsGetTheirReplies) {
  StartServer({.access_log = false});
  int fd = Open();
  ASSERT_TRUE(SendAll(fd,
                      "GET /hello HTTP/1.1\r\nHost: k\r\n\r\n"
                      "POST /echo HTTP/1.1\r\nHost: k\r\nContent-Length: 3\r\n\r\nabc"
                      "GET /memory HTTP/1.1\r\nHost: k\r\nRange: bytes=0-1\r\n\r\n"));
  EXPECT_EQ(ReadReply(fd, 5s).body, "hello");
  EXPECT_EQ(ReadReply(fd, 5s).body, "3");
  EXPECT_EQ(ReadReply(fd, 5s).body, "ab");

  int half = Open();
  ASSERT_TRUE(SendAll(half, "POST /echo HTTP/1.1\r\nHost: k\r\nContent-Length: 5\r\n\r\nabcde"));
  ASSERT_EQ(::shutdown(half, SHUT_WR), 0);
  auto reply = ReadReply(half, 5s);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "5");
  EXPECT_TRUE(ClosedWithin(half, 5s));
}

// A chunk-size line is read within the connection's memory, however long the client makes it.
TEST_F(RawHttpServerTest, AHugeChunkSizeLineIsCut) {
  StartServer({.access_log = false});
  int fd = Open();
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n1"));
  const std::string zeros(64 * 1024, '0');
  constexpr size_t kLine = 400u * 1024 * 1024;
  size_t sent = 0;
  while (sent < kLine) {
    ssize_t n = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 16u * 1024 * 1024);
  EXPECT_TRUE(ClosedWithin(fd, 5s));
}

int ConnectTo6(const std::string& to, int port, const std::string& from) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  g_unread.erase(fd);
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, from.c_str(), &source.sin6_addr);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, to.c_str(), &addr.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One machine can hold any number of addresses of its IPv6 /64: they share one host's slots.
TEST_F(RawHttpServerTest, AddressesOfOneSlash64AreOneHost) {
  testing::RunInPrivateNetwork([this] {
    for (int i = 1; i <= 9; ++i)
      testing::RunIp({"-6", "addr", "add", fmt::format("fd00:a::{}/64", i), "dev", "lo", "nodad"});
    testing::RunIp({"-6", "addr", "add", "fd00:b::1/64", "dev", "lo", "nodad"});
    StartServer({.access_log = false, .max_connections = 8, .max_connections_per_host = 3}, "[::]:0");
    for (int i = 1; i <= 9; ++i) {
      int fd = ConnectTo6("fd00:b::1", server_->Port(), fmt::format("fd00:a::{}", i));
      ASSERT_GE(fd, 0);
      fds_.push_back(fd);
      SendAll(fd, "GET /wait HTTP/1.1\r\nHost: k\r\n\r\n");
    }
    ASSERT_TRUE(WaitForWaiting(3));
    std::this_thread::sleep_for(300ms);
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(waiting_, 3);
    }
    int other = ConnectTo6("fd00:b::1", server_->Port(), "fd00:b::1");
    ASSERT_GE(other, 0);
    fds_.push_back(other);
    ASSERT_TRUE(SendAll(other, "GET /hello HTTP/1.1\r\nHost: k\r\n\r\n"));
    EXPECT_EQ(ReadReply(other, 5s).body, "hello");
    Release();
    server_->Stop();
    thread_.join();
    server_.reset();
  });
}

// The server's sockets are not handed to the programs the kiosk starts.
TEST_F(RawHttpServerTest, ProgramsTheKioskStartsInheritNoServerSocket) {
  StartServer({.access_log = false});
  int fd = Open();
  ASSERT_TRUE(SendAll(fd, "GET /fds HTTP/1.1\r\nHost: k\r\n\r\n"));
  auto reply = ReadReply(fd, 5s);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "0");
}

TEST(HttpServerBind, TakenPortFailsAtOnceWithTheReason) {
  HttpServer a{HttpServer::Options{.access_log = false}};
  ASSERT_TRUE(a.Bind("127.0.0.1:0"));
  HttpServer b{HttpServer::Options{.access_log = false}};
  auto st = b.Bind("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: address already in use");
}

TEST(ListenAddress, ANumericPortIsRequiredAndTheHostMayBeEmptyOrBracketed) {
  EXPECT_EQ(ParseListenAddress(":8080")->port, 8080);
  EXPECT_EQ(ParseListenAddress(":8080")->host, "");
  EXPECT_EQ(ParseListenAddress("127.0.0.1:9")->host, "127.0.0.1");
  EXPECT_EQ(ParseListenAddress("[::1]:80")->host, "::1");
  EXPECT_FALSE(ParseListenAddress("8080"));
  EXPECT_FALSE(ParseListenAddress(":http"));
  EXPECT_FALSE(ParseListenAddress(":70000"));
}

}  // namespace
}  // namespace pexa
