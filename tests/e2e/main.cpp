// End-to-end tests start the real programs. Everything they start reaches for public addresses by
// design, so the whole test process first moves into a network namespace of its own, where only
// its own loopback exists (the tests run as root).
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (end-to-end tests must run as root)");
    return false;
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  if (sock >= 0) ::close(sock);
  if (!ok) std::perror("bringing up loopback");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!EnterPrivateNetwork()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
