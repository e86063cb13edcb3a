#include "platform/accept_hook.h"

#include <utility>

#include <sys/socket.h>

namespace pexa {
namespace {

thread_local int t_accepted_fd = -1;

}  // namespace

int TakeAcceptedSocket() { return std::exchange(t_accepted_fd, -1); }

}  // namespace pexa

// The server library accepts connections itself and hands the task queue only a closure, so
// the queue could neither see who connected nor close a connection it cannot serve. This
// definition takes the place of the C library's for the whole program: it marks every accepted
// socket close-on-exec and tells the accepting thread's task queue which socket it is about to
// be given.
extern "C" int accept(int fd, sockaddr* __restrict addr, socklen_t* __restrict len) {
  int sock = ::accept4(fd, addr, len, SOCK_CLOEXEC);
  pexa::t_accepted_fd = sock;
  return sock;
}
