#include "platform/accept_hook.h"

#include <utility>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/connection_table.h"

namespace pexa {
namespace {

thread_local int t_accepted_fd = -1;

}  // namespace

int TakeAcceptedSocket() { return std::exchange(t_accepted_fd, -1); }

ssize_t RawRecv(int fd, void* buf, size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

}  // namespace pexa

// The server library accepts connections itself and hands the task queue only a closure, so
// the queue could neither see who connected nor close a connection it cannot serve. These
// definitions take the place of the C library's for the whole program (the library calls accept
// up to 0.16.1 and accept4 from 0.16.2): they mark every accepted socket close-on-exec and tell
// the accepting thread's task queue which socket it is about to be given. The server checks at
// start that the library's accepts come through here.
extern "C" int accept4(int fd, sockaddr* __restrict addr, socklen_t* __restrict len, int flags) {
  int sock = static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags | SOCK_CLOEXEC));
  pexa::t_accepted_fd = sock;
  return sock;
}

extern "C" int accept(int fd, sockaddr* __restrict addr, socklen_t* __restrict len) {
  return accept4(fd, addr, len, 0);
}

// The library keeps every header line of a request head in memory, however many: reads of a
// connection waiting for a head are counted, and a head past the limit ends the connection.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  ssize_t got = pexa::RawRecv(fd, buf, n, flags);
  if (got > 0 && (flags & MSG_PEEK) == 0) got = pexa::ConnectionTable::CountHeadBytes(fd, got);
  return got;
}
