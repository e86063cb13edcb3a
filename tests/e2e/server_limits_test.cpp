// What LAN hosts can make the kiosk's server do: bursts, idle connections, thread exhaustion.
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kiosk_process.h"
#include "netns.h"
#include "services/orders.h"

namespace pexa::testing {
namespace {

using namespace std::chrono_literals;

// Opens `n` connections to host:port that never send anything.
std::vector<int> OpenIdle(const std::string& host, int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Health from loopback, a few tries apart: what the kiosk's own screen would see.
bool AnswersHealth(KioskProcess& kiosk) {
  return Eventually([&] { return kiosk.Call("GET", "/api/health").status == 200; }, 5s, 100ms);
}

// The kiosk's peak memory, from /proc (kB).
long PeakMemoryKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A request listing thousands of ranges of an interface file costs the kiosk no more than the file.
TEST(ServerLimits, ThousandsOfRangesCostNoMoreThanTheFile) {
  KioskProcess kiosk(KioskProcess::Options{});
  auto page = kiosk.Call("GET", "/");
  ASSERT_EQ(page.status, 200);
  std::string range = "bytes=";
  for (int i = 0; i < 4000; ++i) range += "-,";
  std::string many = "bytes=";
  for (int i = 0; i < 4000; ++i) many += "0-0,";
  long before = PeakMemoryKb(kiosk.Process().Pid());
  ASSERT_GT(before, 0);
  for (int round = 0; round < 10; ++round) {
    for (const auto& r : {range, many}) {
      auto get = kiosk.Call("GET", "/", "", {{"Range", r}});
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(get.body, page.body);
      auto head = kiosk.Call("HEAD", "/", "", {{"Range", r}});
      EXPECT_EQ(head.status, 200);
      EXPECT_LE(std::stoul(head.headers["content-length"]), page.body.size());
    }
  }
  EXPECT_LT(PeakMemoryKb(kiosk.Process().Pid()) - before, 8 * 1024);
}

// One other host holds at most 32 connections at once; a burst of requests within that share is
// served whole.
TEST(ServerLimits, ABurstOfTwoHundredPeerRequestsOnTheHostsShareIsAllServed) {
  PeerHost peer;
  KioskProcess kiosk(KioskProcess::Options{});
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::mutex mu;
  peer.RunAsPeer([&] {
    std::vector<std::thread> clients;
    for (int t = 0; t < 32; ++t) {
      clients.emplace_back([&, t] {
        for (int i = t; i < 200; i += 32) {
          auto reply = HttpCall(peer.LocalIp(), 8080, "GET", "/api/health");
          if (reply.status == 200) {
            ++ok;
          } else {
            std::lock_guard lock(mu);
            failures.push_back(reply.error);
          }
        }
      });
    }
    for (auto& c : clients) c.join();
  });
  EXPECT_EQ(ok, 200) << ::testing::PrintToString(failures);
}

TEST(ServerLimits, IdleConnectionsPastTheCapLeaveTheKioskAnswering) {
  TempDir workdir("pexa-cap");
  const std::string& dir = workdir.Path();
  ASSERT_TRUE(OrderService(dir + "/resources/orders.db").CreateOrder("p", std::nullopt, "Ann"));
  PeerHost peer;
  KioskProcess kiosk(KioskProcess::Options{.workdir = dir});
  std::vector<int> idle;
  // Far past the cap of 256 connections from other hosts.
  peer.RunAsPeer([&] { idle = OpenIdle(peer.LocalIp(), 8080, 400); });
  EXPECT_EQ(idle.size(), 400u);
  // Other kiosks still get health and order lookups; the kiosk's own screen its routes.
  peer.RunAsPeer([&] {
    EXPECT_EQ(HttpCall(peer.LocalIp(), 8080, "GET", "/api/health").status, 200);
    EXPECT_EQ(HttpCall(peer.LocalIp(), 8080, "GET", "/api/orders/1").status, 200);
  });
  EXPECT_EQ(kiosk.Call("GET", "/api/orders").status, 200);
  EXPECT_TRUE(kiosk.Process().Running());
  CloseAll(idle);
}

TEST(ServerLimits, RunningOutOfThreadsClosesConnectionsNotTheKiosk) {
  // As an unprivileged user (the thread limit does not bind root) with room for few threads.
  TempDir workdir("pexa-threads");
  const std::string& dir = workdir.Path();
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  PeerHost peer;
  KioskProcess kiosk(KioskProcess::Options{
      .workdir = dir,
      .wrapper = {"prlimit", "--nproc=48", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
  ASSERT_TRUE(kiosk.Process().Running());

  // A flood from another host: the kiosk stays up and its own screen is served.
  std::vector<int> idle;
  peer.RunAsPeer([&] { idle = OpenIdle(peer.LocalIp(), 8080, 200); });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(kiosk.Process().Running());
  EXPECT_TRUE(AnswersHealth(kiosk));
  CloseAll(idle);

  // A flood over loopback, which is never capped, runs the threads out: those connections are
  // closed, and once they are gone the kiosk answers again.
  idle = OpenIdle("127.0.0.1", 8080, 200);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(kiosk.Process().Running());
  CloseAll(idle);
  EXPECT_TRUE(AnswersHealth(kiosk));
  EXPECT_TRUE(kiosk.Process().Running());
  std::string err = kiosk.Process().Stderr();
  EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
}

}  // namespace
}  // namespace pexa::testing
