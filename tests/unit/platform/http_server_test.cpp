#include "platform/http_server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pexa {
namespace {

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    ASSERT_TRUE(server_.Bind("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });
    while (!server_.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      res.set_content(body, "text/plain");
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
  server_.Use([](const httplib::Request& req, HttpResponse& res) {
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
    res.set_content("partial", "text/plain");
    throw std::runtime_error("secret detail");
  });
  server_.Get("/fine", [](const HttpRequest&, HttpResponse& res) { res.set_content("ok", "text/plain"); });
  StartServer();
  auto boom = Call("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  for (const auto& [k, v] : boom.headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  EXPECT_EQ(Call("GET", "/fine").body, "ok");
}

TEST_F(HttpServerTest, EachConnectionGetsItsOwnThread) {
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

TEST(HttpServerBind, TakenPortFailsAtOnceWithTheReason) {
  HttpServer a{HttpServer::Options{.access_log = false}};
  ASSERT_TRUE(a.Bind("127.0.0.1:0"));
  HttpServer b{HttpServer::Options{.access_log = false}};
  auto st = b.Bind("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: address already in use");
}

TEST(ListenAddress, Parse) {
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
