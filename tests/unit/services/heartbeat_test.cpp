/*
 * Checks what a heartbeat puts on the wire and which answers count as success. A one-shot loopback
 * socket keeps the request head byte for byte, so the header rules can be tested down to an empty
 * key. The status rules run against a simulated admin service and against a port where nothing
 * should listen. A capture has to be listening before the service is built, since its base URL
 * holds the port.
 */
#include "services/heartbeat.h"

#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::AdminSim;

// One request's head exactly as it arrives on the socket (the HTTP server drops headers with
// empty values, and an empty "X-API-Key" is what an unenrolled kiosk sends). Answers 200.
class RawCapture {
 public:
  RawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, and getsockname then writes the chosen one back
    // into addr for the base URL.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("RawCapture: cannot listen");
    }
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Started last, because a constructor that throws while holding a running thread would end the
    // program. A request that comes before accept() waits in the listen queue.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it, or until the peer closes.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    });
  }
  // The shutdown wakes an accept() that no request ever reached; without it the join could hang.
  // The descriptor is closed only after the thread has stopped using it.
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& BaseUrl() const { return base_; }
  // The thread fills head_ without a lock, so it may be read only after the join. The call blocks
  // until a request has been answered.
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  std::string base_, head_;
  std::thread thread_;
};

TEST(HeartbeatServiceTest, HeadersByTheirRules) {
  struct Case {
    std::string key, version, address;
  };
  for (const Case& c : {Case{"key-1", "0.3.20", "http://192.0.2.7:8080"}, Case{"", "", ""}, Case{"", "dev", ""},
                        Case{"key-2", "", "http://198.51.100.1:8080"}}) {
    SCOPED_TRACE(c.key + "|" + c.version + "|" + c.address);
    RawCapture admin;
    HeartbeatService service(SyncConfig{admin.BaseUrl(), c.key, "site-not-sent"}, c.version, std::chrono::seconds(5),
                             [&] { return c.address; });
    ASSERT_TRUE(service.SendHeartbeat());
    std::string head = admin.Head();
    // The line breaks on both sides force a match of the whole header line, so a longer value does
    // not pass.
    auto has_line = [&](const std::string& line) { return head.find("\r\n" + line + "\r\n") != std::string::npos; };
    EXPECT_TRUE(head.starts_with("POST /api/kiosk/heartbeat HTTP/1.1\r\n")) << head;
    EXPECT_TRUE(has_line("Content-Length: 0")) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    // The key header is always there, empty when no key is known.
    EXPECT_TRUE(has_line(c.key.empty() ? "X-API-Key:" : "X-API-Key: " + c.key)) << head;
    EXPECT_EQ(has_line("X-Kiosk-Version: " + c.version), !c.version.empty()) << head;
    EXPECT_EQ(head.find("X-Kiosk-Version") != std::string::npos, !c.version.empty()) << head;
    EXPECT_EQ(has_line("X-Kiosk-Address: " + c.address), !c.address.empty()) << head;
    EXPECT_EQ(head.find("X-Kiosk-Address") != std::string::npos, !c.address.empty()) << head;
    EXPECT_EQ(head.find("site-not-sent"), std::string::npos);
  }
}

TEST(HeartbeatServiceTest, OnlyStatus200Succeeds) {
  AdminSim sim(AdminSim::InProcess());
  HeartbeatService service(SyncConfig{sim.BaseUrl(), sim.ApiKey(), ""}, "1", std::chrono::seconds(5),
                           [] { return ""; });
  ASSERT_TRUE(service.SendHeartbeat());
  EXPECT_EQ(sim.Heartbeats().size(), 1u);
  // 204 is a success code in HTTP, but here it must still be an error.
  sim.AddFault({.route = "heartbeat", .status = 204, .times = 1});
  EXPECT_EQ(service.SendHeartbeat().error().message, "heartbeat failed with status 204");
  HeartbeatService unknown(SyncConfig{sim.BaseUrl(), "unknown", ""}, "1", std::chrono::seconds(5), [] { return ""; });
  EXPECT_EQ(unknown.SendHeartbeat().error().message, "heartbeat failed with status 401");

  // A failed exchange is the client's own error, unchanged.
  std::string base = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  HeartbeatService down(SyncConfig{base, "k", ""}, "1", std::chrono::seconds(5), [] { return ""; });
  EXPECT_TRUE(down.SendHeartbeat().error().message.starts_with("Post \"" + base + "/api/kiosk/heartbeat\": "))
      << down.SendHeartbeat().error().message;
}

}  // namespace
}  // namespace pexa
