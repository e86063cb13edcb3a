#include "platform/connection_table.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/accept_hook.h"
#include "platform/log.h"
#include "platform/net.h"

namespace pexa {
namespace {

thread_local ConnectionTable::Conn* t_conn = nullptr;
thread_local ConnectionTable* t_table = nullptr;

std::optional<IpAddress> PeerOf(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&peer));
}

void CloseAfterDrain(int fd) {
  // Our reply is complete: end our side, then read and drop what the client still sends for
  // a moment, so it sees the reply rather than a reset.
  ::shutdown(fd, SHUT_WR);
  auto deadline = ConnectionTable::Clock::now() + std::chrono::seconds(2);
  char buf[16384];
  while (ConnectionTable::Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = RawRecv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// One thread per connection, within the table's limits. A connection that cannot be served (no
// room under the cap, no thread to be had) is shut down and handed to the library on this
// thread, which then finds it closed and releases it at once: the process never dies of it.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ConnectionTable> table) : table_(std::move(table)) {}

  void enqueue(std::function<void()> fn) override {
    int fd = TakeAcceptedSocket();
    ConnectionTable::Iterator conn;
    bool tracked = fd >= 0;
    if (!tracked) table_->ReportUnseen();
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
      // Every accepted socket is tracked (see the accept hook); an untracked one could only be
      // served here, holding up every other connection.
      if (!tracked) return (*task)();
      // Out of threads: this connection goes, and the longest-idle one from another host too,
      // so the next comer can get a thread.
      ::shutdown(fd, SHUT_RDWR);
      table_->EvictOldestIdle();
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
  std::shared_ptr<ConnectionTable> table_;
};

ConnectionTable::Conn* ConnectionTable::Current() { return t_conn; }

httplib::TaskQueue* ConnectionTable::NewTaskQueue(std::shared_ptr<ConnectionTable> table) {
  return new ThreadPerConnection(std::move(table));
}

ssize_t ConnectionTable::CountHeadBytes(int fd, ssize_t got) {
  Conn* conn = t_conn;
  if (conn == nullptr || fd != conn->socket || conn->busy || conn->draining) return got;
  conn->head_bytes += static_cast<size_t>(got);
  if (conn->head_bytes <= t_table->limits_.max_head) return got;
  t_table->RefuseHead(*conn);
  return 0;
}

void ConnectionTable::RefuseHead(Conn& c) {
  c.draining = true;
  static constexpr std::string_view kBody = R"({"error":"Request header fields too large"})";
  std::string reply = fmt::format(
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kBody.size(), kBody);
  (void)::send(c.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  CloseAfterDrain(c.fd.get());
}

void ConnectionTable::ReportUnseen() {
  if (unseen_.exchange(true)) return;
  StdLog("[HTTP] a connection was accepted without the server seeing it: its connection limits do not hold; stopping");
  if (stop_) stop_();
}

bool ConnectionTable::Admit(int fd, Iterator& out) {
  std::optional<IpAddress> peer = PeerOf(fd);
  std::string host = peer ? FormatIpAddress(*peer) : std::string();
  bool limited = limits_.limit_loopback || !(peer && IsLoopback(*peer));
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  if (limited) {
    int same_host = 0;
    for (const auto& c : conns_) same_host += c.limited && !c.closing && c.host == host;
    if (same_host >= limits_.max_connections_per_host && !EvictOldestIdleLocked(&host)) return false;
    if (counted_ >= limits_.max_connections && !EvictOldestIdleLocked()) return false;
  }
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  Conn conn{UniqueFd(dup), limited, false, false, false, Clock::now()};
  conn.socket = fd;
  conn.host = std::move(host);
  out = conns_.insert(conns_.end(), std::move(conn));
  if (limited) ++counted_;
  ++threads_;
  return true;
}

void ConnectionTable::Finish(Iterator it) {
  std::lock_guard lock(mu_);
  if (it->limited && !it->closing) --counted_;
  conns_.erase(it);
  if (--threads_ == 0) done_.notify_all();
}

void ConnectionTable::MarkBusy(Conn& c) {
  std::lock_guard lock(mu_);
  c.busy = true;
  c.busy_since = Clock::now();
}

void ConnectionTable::MarkIdle(Conn& c) {
  bool close = false;
  {
    std::lock_guard lock(mu_);
    c.busy = false;
    c.idle_since = Clock::now();
    close = std::exchange(c.close_after_reply, false);
  }
  c.head_bytes = 0;
  if (close) {
    c.draining = true;
    CloseAfterDrain(c.fd.get());
  }
}

void ConnectionTable::CloseAfterReply(Conn& c) {
  std::lock_guard lock(mu_);
  c.close_after_reply = true;
}

void ConnectionTable::Sweep() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
}

void ConnectionTable::CloseIdle() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (!c.busy) ShutDownLocked(c);
  }
}

void ConnectionTable::WaitAllDone() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return threads_ == 0; });
}

void ConnectionTable::EvictOldestIdle() {
  std::lock_guard lock(mu_);
  EvictOldestIdleLocked();
}

void ConnectionTable::ShutDownLocked(Conn& c) {
  if (c.closing) return;
  c.closing = true;
  if (c.limited) --counted_;
  ::shutdown(c.fd.get(), SHUT_RDWR);
}

void ConnectionTable::SweepLocked(Clock::time_point now) {
  for (auto& c : conns_) {
    if (!c.limited || c.closing) continue;
    if (c.busy ? now - c.busy_since >= limits_.request_timeout : now - c.idle_since >= limits_.head_timeout) {
      ShutDownLocked(c);
    }
  }
}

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
