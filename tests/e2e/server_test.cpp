
#include <gtest/gtest.h>

#include "kiosk_process.h"
#include "netns.h"
#include "platform/json.h"
#include "platform/net.h"

namespace pexa::testing {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kiosk_ = new KioskProcess(KioskProcess::Options{}); }
  static void TearDownTestSuite() {
    delete kiosk_;
    kiosk_ = nullptr;
  }
  static KioskProcess* kiosk_;
};
KioskProcess* ServerTest::kiosk_ = nullptr;

TEST_F(ServerTest, BannerStartLinesAndHealth) {
  ASSERT_TRUE(kiosk_->Process().Running());
  std::string out = kiosk_->Process().Stdout();
  EXPECT_TRUE(out.starts_with("Pexa Kiosk " PEXA_VERSION "\n")) << out;
  EXPECT_NE(out.find("Server is running on http://localhost:8080\n"), std::string::npos) << out;

  auto health = kiosk_->Call("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  auto body = ParseJson(health.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Json{{"status", "ok"}, {"version", PEXA_VERSION}}));
  EXPECT_TRUE(health.headers["content-type"].starts_with("application/json"));
  // One access-log line per request on standard output.
  EXPECT_TRUE(kiosk_->Process().WaitForOutput("\"/api/health\"", std::chrono::seconds(5)));
}

TEST_F(ServerTest, InterfaceFilesAndFallbacks) {
  auto index = kiosk_->Call("GET", "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html");
  EXPECT_NE(index.body.find("<div id=\"root\">"), std::string::npos);

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;  // nullptr: not checked
    bool is_page;
  };
  const Case cases[] = {
      {"GET", "/welcome", 200, "text/html", true},  // a client page path gets the page
      {"GET", "/orders/42/print", 200, "text/html", true},
      {"POST", "/", 200, "text/html", true},  // any method outside the API
      {"DELETE", "/anything", 200, "text/html", true},
      {"GET", "/favicon.ico", 200, "text/plain", false},  // .ico is not in the suffix table
      {"GET", "/assets", 200, "text/html", true},         // a directory: the page
      {"GET", "/assets/../index.html", 200, "text/html", true},
      {"GET", "/api/unknown", 404, nullptr, false},  // handed on to the router
      {"GET", "/apiary", 404, nullptr, false},
      {"POST", "/api/health", 404, nullptr, false},
      {"GET", "/resourcesx", 404, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = kiosk_->Call(c.method, c.path, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    if (c.type) EXPECT_EQ(r.headers["content-type"], c.type);
    if (c.is_page) EXPECT_EQ(r.body, index.body);
  }

  // The built interface's script and its one stylesheet, found through the page.
  auto m = testing::RegexSearch(index.body, R"re(src="(/assets/[^"]+\.js)")re");
  ASSERT_TRUE(m);
  auto script = kiosk_->Call("GET", (*m)[1]);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "application/javascript");
  EXPECT_FALSE(script.body.empty());
  m = testing::RegexSearch(index.body, R"re(href="(/assets/[^"]+\.css)")re");
  ASSERT_TRUE(m);
  EXPECT_EQ(kiosk_->Call("GET", (*m)[1]).headers["content-type"], "text/css");
}

TEST(ServerStart, TakenPortPrintsStartLinesThenFailsWithStatus1) {
  KioskProcess first(KioskProcess::Options{});
  ASSERT_TRUE(first.Process().Running());
  KioskProcess::Options second_options;
  second_options.wait_ready = false;
  KioskProcess second(second_options);
  EXPECT_EQ(second.Process().Wait(std::chrono::seconds(30)), 1);
  std::string out = second.Process().Stdout();
  EXPECT_TRUE(out.starts_with("Pexa Kiosk " PEXA_VERSION "\n")) << out;
  EXPECT_NE(out.find("Server is running on http://localhost:8080"), std::string::npos);
  std::string err = second.Process().Stderr();
  EXPECT_TRUE(testing::RegexSearch(
      err,
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to start server:listen tcp :8080: bind: address already in use\n)"))
      << err;
  // The first instance is untouched (no shared port).
  EXPECT_EQ(first.Call("GET", "/api/health").status, 200);
}

TEST(ServerStart, EveryRunAnswersHealthAsADifferentInstance) {
  std::string before;
  {
    KioskProcess first(KioskProcess::Options{});
    before = first.Call("GET", "/api/health").headers["x-kiosk-instance"];
    EXPECT_EQ(before.size(), 16u);
    EXPECT_EQ(first.Call("GET", "/api/health").headers["x-kiosk-instance"], before);
  }
  KioskProcess again(KioskProcess::Options{});
  std::string after = again.Call("GET", "/api/health").headers["x-kiosk-instance"];
  EXPECT_EQ(after.size(), 16u);
  EXPECT_NE(after, before);
}

TEST(AccessGuard, OtherHostsReachOnlyHealthAndSingleOrders) {
  PeerHost peer;
  KioskProcess kiosk(KioskProcess::Options{});
  ASSERT_TRUE(kiosk.Process().Running());
  struct Case {
    const char* method;
    const char* path;
    int peer_status;  // what another host gets
  };
  const Case cases[] = {
      {"GET", "/api/health", 200},
      {"GET", "/api/orders/42", 500},      // open to peers (no order taken yet: the store's failure)
      {"GET", "/api/orders/status", 403},  // a literal route sharing the prefix stays closed
      {"GET", "/api/orders", 403},
      {"GET", "/api/orders/upload/status", 403},
      {"POST", "/api/orders/42", 403},
      {"POST", "/api/reset", 403},
      {"GET", "/api/manifest", 403},
      {"GET", "/api/diagnostics", 403},
      {"GET", "/api", 403},
      {"GET", "/", 200},  // the interface itself is not guarded
      {"GET", "/apiary", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpReply from_peer;
    peer.RunAsPeer([&] { from_peer = HttpCall(peer.LocalIp(), 8080, c.method, c.path); });
    EXPECT_EQ(from_peer.status, c.peer_status) << from_peer.error;
    if (c.peer_status == 403) {
      auto body = ParseJson(from_peer.body);
      ASSERT_TRUE(body && body->contains("error")) << from_peer.body;
    }
    // Loopback clients see the routes as they are (a reset would end the kiosk a second later,
    // in the middle of this table).
    if (c.path == std::string("/api/reset")) continue;
    auto local = HttpCall("127.0.0.1", 8080, c.method, c.path);
    EXPECT_NE(local.status, 403);
  }
  // The peer address decides, not a forwarding header.
  HttpReply spoofed;
  peer.RunAsPeer([&] {
    spoofed = HttpCall(peer.LocalIp(), 8080, "GET", "/api/manifest", "", {{"X-Forwarded-For", "127.0.0.1"}});
  });
  EXPECT_EQ(spoofed.status, 403);
  // IPv6 loopback is loopback too.
  EXPECT_EQ(HttpCall("::1", 8080, "GET", "/api/unknown").status, 404);

  // Other kiosks name this one by the address in the manifest; a LAN browser lured to a name of an
  // attacker's that resolves to this kiosk (DNS rebinding) sends that name and reads nothing.
  struct PeerHostCase {
    std::string host;
    const char* path;
    int status;
  };
  const PeerHostCase peer_host_cases[] = {
      {peer.LocalIp() + ":8080", "/api/health", 200},
      {peer.LocalIp(), "/api/orders/42", 500},
      {"[fd00::5]:8080", "/api/health", 200},
      {"localhost:8080", "/api/health", 200},
      {MachineName(), "/api/health", 200},
      {MachineName() + ".:8080", "/api/health", 200},
      {"rebound.example", "/api/health", 403},
      {"rebound.example:8080", "/api/orders/42", 403},
      {MachineName() + ".rebound.example", "/api/orders/42", 403},
      {peer.LocalIp() + ".rebound.example", "/api/health", 403},
      {"192.0.2.1%25eth0", "/api/health", 403},
  };
  for (const auto& c : peer_host_cases) {
    SCOPED_TRACE(c.host + " " + c.path);
    HttpReply r;
    peer.RunAsPeer([&] { r = HttpCall(peer.LocalIp(), 8080, "GET", c.path, "", {{"Host", c.host}}); });
    EXPECT_EQ(r.status, c.status) << r.error;
  }

  // Over loopback, a Host that is not this machine means a page whose own name was made to resolve
  // to 127.0.0.1 (DNS rebinding): it gets what another host would.
  struct HostCase {
    const char* host;
    const char* method;
    const char* path;
    bool refused;
  };
  const HostCase host_cases[] = {
      {"rebound.example", "GET", "/api/manifest", true},
      {"rebound.example:8080", "POST", "/api/reset", true},
      {"127.0.0.1.rebound.example", "GET", "/api/manifest", true},
      {"localhost.example", "GET", "/api/manifest", true},
      {"[::1].example", "GET", "/api/manifest", true},
      {"rebound.example", "GET", "/api/health", false},  // the routes open to peers stay open
      {"rebound.example", "GET", "/api/orders/42", false},
      {"rebound.example", "GET", "/", false},  // and so does the interface
      {"localhost:8080", "GET", "/api/manifest", false},
      {"LOCALHOST.", "GET", "/api/manifest", false},
      {"kiosk.localhost", "GET", "/api/manifest", false},
      {"127.0.0.1:8080", "GET", "/api/manifest", false},
      {"127.3.2.1", "GET", "/api/manifest", false},
      {"[::1]:8080", "GET", "/api/manifest", false},
  };
  for (const auto& c : host_cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.method + " " + c.path);
    auto r = HttpCall("127.0.0.1", 8080, c.method, c.path, "", {{"Host", c.host}});
    if (c.refused) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, R"({"error":"This API is only available on the kiosk itself"})");
    } else {
      EXPECT_NE(r.status, 403);
      EXPECT_NE(r.status, 0) << r.error;
    }
  }
}

}  // namespace
}  // namespace pexa::testing
