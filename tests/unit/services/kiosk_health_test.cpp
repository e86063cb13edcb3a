#include "services/kiosk_health.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "local_server.h"
#include "platform/json.h"
#include "services/config.h"
#include "test_support.h"

namespace pexa {
namespace {

using namespace std::chrono_literals;

std::vector<LocalNetwork> Networks(std::initializer_list<const char*> cidrs) {
  std::vector<LocalNetwork> out;
  for (const char* c : cidrs) {
    auto n = ParseLocalNetwork(c);
    EXPECT_TRUE(n) << c;
    if (n) out.push_back(*n);
  }
  return out;
}

TEST(SameSubnet, AddressesAgainstInterfacePrefixes) {
  // Names resolve through this table only.
  HostResolver resolve = [](const std::string& host) -> std::optional<IpAddress> {
    if (host == "kiosk2.lan") return ParseIpAddress("192.168.1.20");
    if (host == "kiosk6.lan") return ParseIpAddress("fd00:1::20");
    return std::nullopt;
  };
  struct Case {
    const char* address;
    std::vector<LocalNetwork> networks;
    bool same;
  };
  const auto lan = Networks({"192.168.1.5/24"});
  const Case cases[] = {
      {"http://192.168.1.20:8080", lan, true},
      {"http://192.168.1.20:8080", Networks({"10.0.0.5/8"}), false},
      {"http://192.168.1.20", lan, true},
      {"https://user@192.168.1.20:8080/x?y#z", lan, true},
      {"http://192.168.2.20:8080", lan, false},
      {"http://192.168.1.20:8080", Networks({"192.168.0.5/23"}), true},
      {"http://192.168.1.20:8080", Networks({"192.168.1.20/32"}), true},
      {"192.168.1.20:8080", lan, false},  // no scheme: not a URL with a host
      {"http://192.168.1.20:80x", lan, false},
      {"", lan, false},
      {"http://kiosk2.lan:8080", lan, true},
      {"http://unknown.lan:8080", lan, false},
      {"http://[fd00:1::20]:8080", Networks({"fd00:1::5/64"}), true},
      {"http://[fd00:2::20]:8080", Networks({"fd00:1::5/64"}), false},
      {"http://[fe80::1%25eth0]:8080", Networks({"fe80::2/64"}), true},
      {"http://kiosk6.lan:8080", Networks({"192.168.1.5/24", "fd00:1::5/64"}), true},
      {"http://[::ffff:192.168.1.20]:8080", lan, true},  // an IPv4 address in IPv6 form
      {"http://[fd00:1::20]:8080", lan, false},          // families never mix
      {"http://192.168.1.20:8080", Networks({"fd00:1::5/64"}), false},
      {"http://192.168.1.20:8080", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInLocalNetwork(c.address, c.networks, resolve), c.same) << c.address;
  }
  // Loopback is never a local network, so a kiosk on this machine's loopback is not "same subnet".
  EXPECT_FALSE(IsInLocalNetwork("http://127.0.0.1:8080", LocalNetworks()));
}

// Order kiosks on real loopback servers, listed in a manifest in a fresh working directory.
class KioskHealthTest : public ::testing::Test {
 protected:
  void SetManifest(const Json& kiosks) {
    testing::WriteTextFile(kManifestPath, DumpPretty(Json{{"version", "1"}, {"orderKiosks", kiosks}}));
  }
  testing::TempWorkDir dir_;
};

TEST_F(KioskHealthTest, APassRecordsEachKioskByItsStatusCode) {
  testing::LocalServer up, failing;
  up.Server().Get("/api/health",
                  [](const HttpRequest&, HttpResponse& res) { ReplyJson(res, 200, Json{{"status", "ok"}}); });
  failing.Server().Get("/api/health", [](const HttpRequest&, HttpResponse& res) { ReplyError(res, 503, "down"); });
  up.Start();
  failing.Start();
  int closed = testing::FreePort();
  SetManifest(Json::array({{{"kioskNumber", 1}, {"address", up.BaseURL()}},
                           {{"kioskNumber", 2}, {"address", failing.BaseURL()}},
                           {{"kioskNumber", 3}, {"address", "http://127.0.0.1:" + std::to_string(closed)}},
                           {{"kioskNumber", 4}, {"address", "127.0.0.1:" + std::to_string(up.Port())}}}));
  // The interface prefix that contains loopback shows that the rule is applied per kiosk.
  KioskHealthService health([] { return Networks({"127.0.0.0/8"}); }, 1s);
  EXPECT_FALSE(health.IsKioskReachable(1));  // nothing probed yet
  Timestamp before = Now();
  health.CheckAll();
  auto statuses = health.GetHealthStatuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_TRUE(statuses[1].Reachable);
  EXPECT_TRUE(statuses[1].SameSubnet);
  EXPECT_EQ(statuses[1].Address, up.BaseURL());
  EXPECT_GE(statuses[1].LastChecked.instant, before.instant);
  EXPECT_FALSE(statuses[2].Reachable);
  EXPECT_FALSE(statuses[3].Reachable);
  EXPECT_FALSE(statuses[4].Reachable);  // no scheme: neither probed successfully nor local
  EXPECT_FALSE(statuses[4].SameSubnet);
  EXPECT_TRUE(health.IsKioskReachable(1));
  EXPECT_FALSE(health.IsKioskReachable(2));
  EXPECT_FALSE(health.IsKioskReachable(99));

  // A kiosk that leaves the manifest keeps its entry; one that goes down is overwritten.
  SetManifest(Json::array({{{"kioskNumber", 2}, {"address", up.BaseURL()}}}));
  health.CheckAll();
  EXPECT_EQ(health.GetHealthStatuses().size(), 4u);
  EXPECT_TRUE(health.IsKioskReachable(2));
  EXPECT_TRUE(health.IsKioskReachable(1));
}

TEST_F(KioskHealthTest, ADamagedManifestChangesNothingAndIsLogged) {
  testing::LocalServer up;
  up.Server().Get("/api/health",
                  [](const HttpRequest&, HttpResponse& res) { ReplyJson(res, 200, Json{{"status", "ok"}}); });
  up.Start();
  SetManifest(Json::array({{{"kioskNumber", 1}, {"address", up.BaseURL()}}}));
  KioskHealthService health([] { return std::vector<LocalNetwork>{}; }, 1s);
  health.CheckAll();
  testing::WriteTextFile(kManifestPath, "{not json");
  ::testing::internal::CaptureStdout();
  health.CheckAll();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Kiosk health: failed to load manifest: ", 0), 0u) << out;
  EXPECT_TRUE(health.IsKioskReachable(1));
}

// Readers never wait for a probe: the lock is held only to store one entry.
TEST_F(KioskHealthTest, LookupsDoNotWaitForASlowProbe) {
  testing::LocalServer slow;
  std::atomic<bool> release{false};
  slow.Server().Get("/api/health", [&](const HttpRequest&, HttpResponse& res) {
    testing::Eventually([&] { return release.load(); }, 60s, 5ms);
    ReplyJson(res, 200, Json{{"status", "ok"}});
  });
  slow.Start();
  SetManifest(Json::array({{{"kioskNumber", 1}, {"address", slow.BaseURL()}}}));
  KioskHealthService health([] { return std::vector<LocalNetwork>{}; }, 10s);
  std::thread pass([&] { health.CheckAll(); });
  std::this_thread::sleep_for(100ms);
  // Had the readers waited for the probe, they could not finish before it is released.
  auto readers =
      std::async(std::launch::async, [&] { return !health.IsKioskReachable(1) && health.GetHealthStatuses().empty(); });
  bool finished = readers.wait_for(60s) == std::future_status::ready;
  release = true;
  pass.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(readers.get());
  EXPECT_TRUE(health.IsKioskReachable(1));
}

// A device at a listed address that answers with an endless body costs the probe 64 KB at most.
TEST_F(KioskHealthTest, AnEndlessHealthReplyIsCutAndCountsAsUnreachable) {
  testing::LocalServer endless;
  std::atomic<size_t> served{0};
  endless.Server().Get("/api/health", [&](const HttpRequest&, HttpResponse& res) {
    res.SetChunkedContentProvider("application/json", [&](size_t, DataSink& sink) {
      std::string chunk(16 * 1024, ' ');
      served += chunk.size();
      return sink.Write(chunk.data(), chunk.size());
    });
  });
  endless.Start();
  SetManifest(Json::array({{{"kioskNumber", 1}, {"address", endless.BaseURL()}}}));
  KioskHealthService health([] { return std::vector<LocalNetwork>{}; }, 3s);
  health.CheckAll();
  EXPECT_FALSE(health.IsKioskReachable(1));
  EXPECT_LT(served.load(), 4u << 20);  // stopped at the cap, not at the 3 s limit
}

}  // namespace
}  // namespace pexa
