/*
 * Tracks the server's connections and closes those that exceed a cap or a time-out. A connection
 * passes Admit, is entered by Started, alternates between MarkBusy and MarkIdle as requests come
 * and go, and leaves through Closed. Closing from this side merely shuts the socket down and marks
 * the entry; the entry stays until Closed erases it. One mutex covers the list and the count, and
 * functions ending in Locked expect it to be held.
 */
#include "platform/connection_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/net.h"

namespace pexa {
namespace {

void CloseAfterDrain(int fd) {
  // Our reply is complete: end our side, then read and drop what the client still sends for
  // a moment, so it sees the reply rather than a reset.
  ::shutdown(fd, SHUT_WR);
  // Two bounds apply: about 2 s in all, and 500 ms of silence from the client.
  auto deadline = ConnectionTable::Clock::now() + std::chrono::seconds(2);
  char buf[16384];
  while (ConnectionTable::Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Destroying a std::thread that is still joinable ends the program, so the sweeper is joined
// first.
ConnectionTable::~ConnectionTable() { StopSweeping(); }

// Peers whose address cannot be read share the empty key, and so one host's share.
std::string ConnectionTable::HostKey(const sockaddr* peer) {
  std::optional<IpAddress> ip = FromSockaddr(peer);
  if (!ip) return "";
  if (ip->v4) return FormatIpAddress(*ip);
  // One machine can hold any number of addresses of its /64; count them as one host.
  IpAddress prefix = *ip;
  // Bytes 8 to 15 are the lower half: 2001:db8:1:2::5 and 2001:db8:1:2::9 get the same key.
  std::fill(prefix.bytes.begin() + 8, prefix.bytes.end(), 0);
  return FormatIpAddress(prefix) + "/64";
}

// An unreadable address counts as limited.
bool ConnectionTable::IsLimited(const sockaddr* peer) const {
  if (limits_.limit_loopback) return true;
  std::optional<IpAddress> ip = FromSockaddr(peer);
  return !(ip && IsLoopback(*ip));
}

bool ConnectionTable::Admit(const sockaddr* peer) {
  if (!IsLimited(peer)) return true;
  std::string host = HostKey(peer);
  std::lock_guard lock(mu_);
  // Expired connections go first, so they free their places before a live one is evicted.
  SweepLocked(Clock::now());
  int same_host = 0;
  for (const auto& c : conns_) same_host += c.limited && !c.closing && c.host == host;
  // The host's own share comes first because its eviction also lowers counted_: with 32 of its own
  // among 256 in all, one of them closes, the count drops to 255, and no other host loses a
  // connection.
  if (same_host >= limits_.max_connections_per_host && !EvictOldestIdleLocked(&host)) return false;
  if (counted_ >= limits_.max_connections && !EvictOldestIdleLocked()) return false;
  return true;
}

ConnectionTable::Conn* ConnectionTable::Started(int fd, const sockaddr* peer) {
  if (fd < 0) return nullptr;
  // The duplicate keeps the socket reachable under a number of our own, even once the library has
  // closed its descriptor and that number is reused.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    // Untracked, it would escape every limit: it ends at once.
    ::shutdown(fd, SHUT_RDWR);
    return nullptr;
  }
  std::lock_guard lock(mu_);
  Conn conn;
  conn.fd.Reset(dup);
  conn.limited = IsLimited(peer);
  conn.idle_since = Clock::now();
  conn.host = HostKey(peer);
  // A std::list keeps elements in place, so the returned pointer stays valid while other
  // connections come and go.
  auto it = conns_.insert(conns_.end(), std::move(conn));
  if (it->limited) ++counted_;
  return &*it;
}

void ConnectionTable::Closed(Conn* c) {
  if (c == nullptr) return;
  std::lock_guard lock(mu_);
  auto it = std::find_if(conns_.begin(), conns_.end(), [c](const Conn& x) { return &x == c; });
  if (it == conns_.end()) return;
  // A closing entry was already taken off the count by ShutDownLocked.
  if (it->limited && !it->closing) --counted_;
  conns_.erase(it);
}

bool ConnectionTable::MarkBusy(Conn& c) {
  std::lock_guard lock(mu_);
  // Checked under the lock that eviction holds: either the eviction sees busy and picks another,
  // or this sees closing.
  if (c.closing) return false;
  c.busy = true;
  c.busy_since = Clock::now();
  return true;
}

void ConnectionTable::MarkIdle(Conn& c) {
  // The drain can last seconds, so it runs after the lock is released; otherwise admissions and
  // sweeps would wait for it.
  bool close = false;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    c.busy = false;
    c.idle_since = Clock::now();
    close = std::exchange(c.close_after_reply, false);
    fd = c.fd.Get();
  }
  // The descriptor is ours until Closed, which comes on this same thread after this.
  if (close) CloseAfterDrain(fd);
}

void ConnectionTable::CloseAfterReply(Conn& c) {
  std::lock_guard lock(mu_);
  c.close_after_reply = true;
}

void ConnectionTable::StartSweeping() {
  std::lock_guard lock(mu_);
  if (sweeping_) return;
  sweeping_ = true;
  // A quarter of the shorter time-out, kept between 10 ms and 1 s: with the defaults 10 s / 4 =
  // 2.5 s becomes 1 s. A connection can outlive its limit by about one period.
  auto timeout = std::min(limits_.head_timeout, limits_.request_timeout);
  auto period =
      std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  sweeper_ = std::thread([this, period] {
    std::unique_lock lock(mu_);
    while (sweeping_) {
      sweep_cv_.wait_for(lock, period);
      if (sweeping_) SweepLocked(Clock::now());
    }
  });
}

// The lock is released before the join, since the sweeper needs it to wake and see the flag. A
// second call finds nothing to join.
void ConnectionTable::StopSweeping() {
  {
    std::lock_guard lock(mu_);
    sweeping_ = false;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void ConnectionTable::CloseIdle() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    // Busy connections are left to finish their reply; loopback ones are shut down too when idle.
    if (!c.busy) ShutDownLocked(c);
  }
}

void ConnectionTable::ShutDownLocked(Conn& c) {
  if (c.closing) return;
  // Set once, so the count drops once however many callers reach this entry.
  c.closing = true;
  if (c.limited) --counted_;
  ::shutdown(c.fd.Get(), SHUT_RDWR);
}

void ConnectionTable::SweepLocked(Clock::time_point now) {
  for (auto& c : conns_) {
    if (c.closing) continue;
    if (!c.limited) continue;
    if (c.busy ? now - c.busy_since >= limits_.request_timeout : now - c.idle_since >= limits_.head_timeout) {
      ShutDownLocked(c);
    }
  }
}

// Busy connections are never picked, so a request being served is not cut off to make room.
bool ConnectionTable::EvictOldestIdleLocked(const std::string* host) {
  Conn* oldest = nullptr;
  for (auto& c : conns_) {
    if (c.limited && !c.busy && !c.closing && (host == nullptr || c.host == *host) &&
        (oldest == nullptr || c.idle_since < oldest->idle_since)) {
      oldest = &c;
    }
  }
  if (oldest == nullptr) return false;
  ShutDownLocked(*oldest);
  return true;
}

}  // namespace pexa
