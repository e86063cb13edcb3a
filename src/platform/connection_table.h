#pragma once

#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace pexa {

struct ConnectionLimits {
  // Connections from other hosts served at once. At the cap, the one waiting longest for a
  // request head makes room; with none waiting, the newcomer is closed.
  int max_connections = 256;
  // A connection from another host that has sent no complete request head this long after it
  // opened or after its last reply is closed.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // Loopback connections (the kiosk's own screens) are never capped or timed out unless this is set.
  bool limit_loopback = false;
  // Connections one other host (for IPv6: one /64, which one machine can fill with addresses)
  // may hold at once. Past it, that host's own connection waiting longest for a head makes room;
  // with none waiting, the newcomer is closed.
  int max_connections_per_host = 32;
  // A request from another host, from its complete head to the end of its reply, ends within this.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

// The server's connections, with what each is doing: the caps, the per-host shares and the
// time-outs act on it. The server library asks it whether to take a connection (Admit), and
// reports each connection's start and end and each request's head and reply.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Room for the kiosk's own (loopback) connections on top of the cap for other hosts.
  static constexpr int kLoopbackAllowance = 1024;

  struct Conn {
    UniqueFd fd;                     // our duplicate: shutting it down is safe whatever the library does
    bool limited = false;            // counted against the caps and subject to the time-outs
    bool closing = false;            // shut down by us; no longer counted
    bool busy = false;               // between a complete head and the end of its reply
    bool close_after_reply = false;  // the request's body was left unread
    Clock::time_point idle_since;
    Clock::time_point busy_since;
    std::string host;  // the peer's address; for IPv6 its /64
  };

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}
  ~ConnectionTable();

  // Whether a connection from `peer` may come in; makes room by closing idle connections.
  bool Admit(const sockaddr* peer);
  // The library took the connection: tracked until Closed. Null when it cannot be tracked.
  Conn* Started(int fd, const sockaddr* peer);
  void Closed(Conn* c);

  // A request head is complete: the connection is busy until its reply has gone out. False when
  // the connection was already closed to make room (its head raced the eviction): not to be served.
  [[nodiscard]] bool MarkBusy(Conn& c);
  // The reply has gone out. A body left unread is drained briefly and the connection closed, so
  // the client sees the reply rather than a reset.
  void MarkIdle(Conn& c);
  void CloseAfterReply(Conn& c);

  // The time-outs act from a thread of the table's own between these two.
  void StartSweeping();
  void StopSweeping();
  // Shuts down every connection waiting for a request (the server is stopping).
  void CloseIdle();

  // The key a peer's share is counted by: the address, for IPv6 its /64.
  static std::string HostKey(const sockaddr* peer);

 private:
  void ShutDownLocked(Conn& c);
  void SweepLocked(Clock::time_point now);
  // Closes the connection waiting longest for a head, of `host` when given; false when none waits.
  bool EvictOldestIdleLocked(const std::string* host = nullptr);
  bool IsLimited(const sockaddr* peer) const;

  const ConnectionLimits limits_;
  std::mutex mu_;  // guards everything below and each Conn's fields
  std::list<Conn> conns_;
  int counted_ = 0;  // limited connections not being closed
  std::condition_variable sweep_cv_;
  bool sweeping_ = false;
  std::thread sweeper_;
};

}  // namespace pexa
