/*
 * Drives the network routes over HTTP and checks both the replies and the command lines nmcli
 * receives. Run sets up the fakes and the server inside a private network namespace and then calls
 * the test body, which sends its requests through Call. Replacing the fake nmcli between requests
 * changes the outcome without restarting the server.
 */
#include "routes/network.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "local_server.h"
#include "netns.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::FakeTools;

// The network routes on a real server inside a private network namespace (the status route reaches
// for 8.8.8.8), with a fake nmcli.
class NetworkRoutesTest : public ::testing::Test {
 protected:
  // Routes are registered before the server starts, and port_ is set before the body runs, because
  // Call depends on it. Tools and server live only as long as the callback, so requests belong
  // inside body.
  void Run(const std::function<void(testing::LocalServer&, FakeTools&)>& body, bool only_fakes = false) {
    testing::RunInPrivateNetwork([&] {
      FakeTools tools(only_fakes);
      testing::LocalServer server;
      SetupNetworkRoutes(server.Server());
      server.Start();
      port_ = server.Port();
      body(server, tools);
    });
  }
  // A reply that is not JSON comes back as a null Json next to its status. The raw text stays in
  // last_body_ until the next call, for checks on exact spelling or on text that must not appear
  // anywhere.
  std::pair<int, Json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::HttpCall("127.0.0.1", port_, method, path, body, {{"Content-Type", "application/json"}});
    last_body_ = r.body;
    auto parsed = ParseJson(r.body);
    return {r.status, parsed ? *parsed : Json()};
  }
  int port_ = 0;
  std::string last_body_;
};

TEST_F(NetworkRoutesTest, ListsAndStatus) {
  Run([&](testing::LocalServer&, FakeTools& tools) {
    // Empty output with exit status 0 means no networks, and the reply must be an empty array, not
    // null.
    tools.AddOutput("nmcli", "");
    auto [status, wifi] = Call("GET", "/api/network/wifi");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(last_body_, "[]");
    std::tie(status, wifi) = Call("GET", "/api/network/wifi/known");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(last_body_, "[]");

    // One output serves both routes: the Cafe line has the shape of a scan result, the Office line
    // that of a saved connection. Each route must pass over the line meant for the other.
    tools.AddOutput("nmcli", "Cafe:72:WPA2:*\nOffice:802-11-wireless:yes\n");
    std::tie(status, wifi) = Call("GET", "/api/network/wifi");
    EXPECT_EQ(last_body_, R"([{"ssid":"Cafe","signal":72,"security":"WPA2","in_use":true}])");
    std::tie(status, wifi) = Call("GET", "/api/network/wifi/known");
    EXPECT_EQ(last_body_, R"([{"ssid":"Office","security":"WPA/WPA2","auto_connect":true}])");

    // Both routes answer 500, but only the list of known networks puts "nmcli failed: " in front
    // of the exit status.
    tools.AddOutput("nmcli", "", 8);
    EXPECT_EQ(Call("GET", "/api/network/wifi"), (std::pair<int, Json>{500, Json{{"error", "exit status 8"}}}));
    EXPECT_EQ(Call("GET", "/api/network/wifi/known"),
              (std::pair<int, Json>{500, Json{{"error", "nmcli failed: exit status 8"}}}));

    auto [s, interfaces] = Call("GET", "/api/network/interfaces");
    EXPECT_EQ(s, 200);
    ASSERT_TRUE(interfaces.is_array());
    // A fresh network namespace contains only the loopback interface, whatever the host has.
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0]["name"], "lo");

    // No network at all: still 200, not connected, no address.
    auto [st, net] = Call("GET", "/api/network/status");
    EXPECT_EQ(st, 200);
    EXPECT_EQ(net["internet_connected"], false);
    EXPECT_FALSE(net.contains("local_ip"));
    EXPECT_TRUE(net.contains("hostname"));
  });
}

TEST_F(NetworkRoutesTest, ConnectAndForget) {
  Run([&](testing::LocalServer&, FakeTools& tools) {
    tools.AddOutput("nmcli", "Device 'wlan0' successfully activated.\n");
    auto [status, body] = Call("POST", "/api/network/wifi/connect", R"({"ssid": "Cafe", "password": "hunter22"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(last_body_, R"({"message":"Successfully connected to WiFi network","ssid":"Cafe"})");
    // The enrolment screen's open network: an empty password joins without one.
    std::tie(status, body) = Call("POST", "/api/network/wifi/connect", R"({"ssid": "Library", "password": ""})");
    EXPECT_EQ(status, 200);
    std::tie(status, body) = Call("DELETE", "/api/network/wifi/forget", R"({"ssid": "Cafe"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(last_body_, R"({"message":"Successfully forgot WiFi network","ssid":"Cafe"})");
    auto calls = tools.Calls("nmcli");
    ASSERT_EQ(calls.size(), 3u);
    // Each argument arrives as its own element. For the empty password, the word "password" is
    // left out along with the value.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"device", "wifi", "connect", "Cafe", "password", "hunter22"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"device", "wifi", "connect", "Library"}));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"connection", "delete", "Cafe"}));

    // Both routes get the same bodies. The last one fails for its missing ssid, not for the
    // password.
    for (const char* bad : {"", "{", "{}", R"({"ssid": ""})", R"({"ssid": 3})", R"({"password": "x"})"}) {
      auto [s, b] = Call("POST", "/api/network/wifi/connect", bad);
      EXPECT_EQ(s, 400) << bad;
      EXPECT_EQ(b["error"].get<std::string>().rfind("Invalid request body: ", 0), 0u) << last_body_;
      std::tie(s, b) = Call("DELETE", "/api/network/wifi/forget", bad);
      EXPECT_EQ(s, 400) << bad;
      EXPECT_EQ(b["error"].get<std::string>().rfind("Invalid request body: ", 0), 0u) << last_body_;
    }
    // Still the three calls from above: a refused body must not reach nmcli.
    EXPECT_EQ(tools.Calls("nmcli").size(), 3u);

    // A wrong password: nmcli's message reaches the caller, the password does not.
    tools.Add("nmcli",
              "echo 'Error: Connection activation failed: (7) Secrets were required, but not provided.'; exit 4");
    std::tie(status, body) = Call("POST", "/api/network/wifi/connect", R"({"ssid": "Cafe", "password": "wrong-pass"})");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body["error"],
              "Failed to connect to WiFi: nmcli error: Error: Connection activation failed: (7) Secrets were required, "
              "but not provided.");
    // Searches the whole raw reply, so the password would be found in any field.
    EXPECT_EQ(last_body_.find("wrong-pass"), std::string::npos);
    std::tie(status, body) = Call("DELETE", "/api/network/wifi/forget", R"({"ssid": "Cafe"})");
    EXPECT_EQ(status, 500);
    // Only the beginning is compared; the rest is the text printed by the fake.
    EXPECT_EQ(body["error"].get<std::string>().rfind("Failed to forget WiFi network: nmcli error: Error:", 0), 0u);
  });
}

TEST_F(NetworkRoutesTest, MissingNmcli) {
  // With only_fakes set and no fake nmcli added, the program cannot be found at all.
  Run(
      [&](testing::LocalServer&, FakeTools&) {
        using Reply = std::pair<int, Json>;
        EXPECT_EQ(Call("GET", "/api/network/wifi"), (Reply{500, Json{{"error", "executable file not found: nmcli"}}}));
        EXPECT_EQ(Call("GET", "/api/network/wifi/known"),
                  (Reply{500, Json{{"error", "nmcli failed: executable file not found: nmcli"}}}));
        // Connect and forget quote what nmcli printed. It never ran, so nothing follows the colon,
        // whereas the list routes name the missing program.
        EXPECT_EQ(Call("POST", "/api/network/wifi/connect", R"({"ssid":"a","password":"b"})"),
                  (Reply{500, Json{{"error", "Failed to connect to WiFi: nmcli error: "}}}));
        EXPECT_EQ(Call("DELETE", "/api/network/wifi/forget", R"({"ssid":"a"})"),
                  (Reply{500, Json{{"error", "Failed to forget WiFi network: nmcli error: "}}}));
        // Without netstat the status only lacks its gateway.
        auto [status, body] = Call("GET", "/api/network/status");
        EXPECT_EQ(status, 200);
        EXPECT_FALSE(body.contains("gateway"));
      },
      /*only_fakes=*/true);
}

}  // namespace
}  // namespace pexa
