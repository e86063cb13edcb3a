#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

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
  // Connections one other host may hold at once. Past it, that host's own connection waiting
  // longest for a head makes room; with none waiting, the newcomer is closed.
  int max_connections_per_host = 32;
  // A request from another host, from its complete head to the end of its reply, ends within this.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // A request head (request line and header lines) larger than this gets 431 and the connection
  // ends (loopback too): the library keeps every header line, at many times its size in memory.
  size_t max_head = 32 * 1024;
};

// The connections being served, with what each is doing: the cap and the head time-out act on
// it. Each connection runs on a thread of its own.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    UniqueFd fd;                     // our duplicate: keeps the socket's number ours until the connection ends
    bool limited = false;            // counted against the caps and subject to the time-outs
    bool closing = false;            // shut down by us; no longer counted
    bool busy = false;               // between a complete head and the end of its reply
    bool close_after_reply = false;  // the request's body was left unread
    Clock::time_point idle_since;
    Clock::time_point busy_since;
    int socket = -1;   // the library's number for it
    std::string host;  // the peer's address
    // Touched only by the connection's own thread:
    size_t head_bytes = 0;  // received since the connection last waited for a head
    bool draining = false;  // its reads are no request's
  };

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  // The connection the calling thread serves; null on a thread that serves none.
  static Conn* Current();

  // A request head is complete: the connection is busy until its reply has gone out.
  void MarkBusy(Conn& c);
  // The reply has gone out. A body left unread is drained briefly and the connection closed, so
  // the rest of it is never read as a request.
  void MarkIdle(Conn& c);
  // The request's body stays unread: end the connection after this reply.
  void CloseAfterReply(Conn& c);

  // A task queue for the server library that gives each connection a thread of its own within
  // this table's limits.
  static httplib::TaskQueue* NewTaskQueue(std::shared_ptr<ConnectionTable> table);

  // Counts what the calling thread receives on its connection while that waits for a request
  // head; gives what the reader may take of `got` (0 ends the connection, after a 431).
  static ssize_t CountHeadBytes(int fd, ssize_t got);

  // A connection reached the task queue without the accept hook seeing it: the limits do not
  // hold. Set once; `stop` (the server's) is called then.
  bool Unseen() const { return unseen_; }
  void OnUnseen(std::function<void()> stop) { stop_ = std::move(stop); }

 private:
  friend class ThreadPerConnection;
  using Iterator = std::list<Conn>::iterator;

  bool Admit(int fd, Iterator& out);
  void Finish(Iterator it);
  void Sweep();
  void CloseIdle();
  void WaitAllDone();
  // Makes room by closing the connection from another host that has waited longest for a head.
  void EvictOldestIdle();
  // A head past the limit: answers 431 on the socket itself and ends the connection.
  void RefuseHead(Conn& c);
  void ReportUnseen();

  void ShutDownLocked(Conn& c);
  void SweepLocked(Clock::time_point now);
  // Closes the connection waiting longest for a head, of `host` when given; false when none waits.
  bool EvictOldestIdleLocked(const std::string* host = nullptr);

  const ConnectionLimits limits_;
  std::mutex mu_;  // guards everything below and each Conn's fields
  std::condition_variable done_;
  std::list<Conn> conns_;
  int counted_ = 0;  // limited connections not being closed
  int threads_ = 0;
  std::atomic<bool> unseen_{false};
  std::function<void()> stop_;
};

}  // namespace pexa
