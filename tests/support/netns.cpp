/*
 * Sets up namespaces, links and addresses by running ip and tc, and runs callbacks inside those
 * namespaces. On Linux a network namespace belongs to a thread, so joining one is done on a fresh
 * thread that is joined before returning, and the caller's thread stays where it was. The ip and
 * tc helpers change whatever namespace the calling thread is in, so a test that wants the
 * machine's network left alone calls them from within RunInPrivateNetwork.
 */
#include "netns.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "test_support.h"

namespace pexa::testing {
namespace {

std::string IpOutput(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  // Error text is merged into the output, so the exception below carries what ip itself said as
  // well as the command.
  auto r = RunProcess(argv, ProcessOptions{.combine_output = true}, &output);
  if (!r) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + ": " + r.error().message + ": " + output);
  }
  return r->output;
}

void Ip(const std::vector<std::string>& args) { (void)IpOutput(args); }

}  // namespace

void RunIp(const std::vector<std::string>& args) { Ip(args); }

void SlowLoopback(const std::string& rate) {
  // A shop link's packets: tbf drops any packet larger than its burst, and loopback's 64 KiB ones
  // would all be.
  Ip({"link", "set", "dev", "lo", "mtu", "1500"});
  std::string output;
  // The 32kbit bucket holds about 4 KB, enough for a 1500-byte packet; packets that would queue
  // for longer than 400 ms are dropped.
  auto r = RunProcess(
      {"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "32kbit", "latency", "400ms"},
      ProcessOptions{.combine_output = true}, &output);
  if (!r) throw std::runtime_error("tc qdisc add: " + r.error().message + ": " + output);
}

std::string LinkAddress(const std::string& interface) {
  // Loopback is printed as link/loopback, so it does not match and gives an empty string. A
  // failing ip throws instead.
  auto m = RegexSearch(IpOutput({"-o", "link", "show", interface}), "link/ether ([0-9a-f:]+)");
  return m ? (*m)[1] : "";
}

int ListenOnLoopbackAddress(const std::string& ip, int port) {
  // The address stays on loopback after the socket is closed, and ip refuses to add it twice, so a
  // second call for the same address in one namespace throws.
  Ip({"addr", "add", ip + "/32", "dev", "lo"});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
  }
  return fd;
}

void RunInPrivateNetwork(const std::function<void()>& fn, bool own_hostname) {
  // An exception that leaves a thread's function ends the program, so it is carried over the join
  // in this pointer and thrown again on the caller's thread.
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      if (::unshare(CLONE_NEWNET | (own_hostname ? CLONE_NEWUTS : 0)) != 0) {
        throw std::runtime_error("unshare: a private network namespace needs root");
      }
      // A new network namespace starts with its loopback down.
      Ip({"link", "set", "lo", "up"});
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

PeerHost::PeerHost(std::string local_ip, std::string peer_ip)
    : local_ip_(std::move(local_ip)), peer_ip_(std::move(peer_ip)) {
  static std::atomic<int> counter{0};
  int n = counter++;
  name_ = "pexa-peer-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  // Linux allows interface names of 15 characters, so only five digits of the process ID are used:
  // process 123456 gives "pxl234560" for its first peer. The namespace name has no such limit and
  // takes the whole ID.
  local_if_ = "pxl" + std::to_string(::getpid() % 100000) + std::to_string(n);
  std::string peer_if = "pxp" + std::to_string(::getpid() % 100000) + std::to_string(n);
  Ip({"netns", "add", name_});
  Ip({"link", "add", local_if_, "type", "veth", "peer", "name", peer_if, "netns", name_});
  Ip({"addr", "add", local_ip_ + "/24", "dev", local_if_});
  Ip({"link", "set", local_if_, "up"});
  Ip({"-n", name_, "addr", "add", peer_ip_ + "/24", "dev", peer_if});
  Ip({"-n", name_, "link", "set", peer_if, "up"});
  Ip({"-n", name_, "link", "set", "lo", "up"});
}

PeerHost::~PeerHost() {
  // Removing the namespace removes the peer's end of the veth pair, and the local end disappears
  // with it.
  std::vector<std::string> argv{"ip", "netns", "del", name_};
  (void)RunProcess(argv);
}

void RunInNamedNetwork(const std::string& name, const std::function<void()>& fn) {
  std::string error;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // Once joined, the thread stays in the namespace by itself, so the descriptor can be closed
    // before fn runs.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot join " + name;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  if (!error.empty()) throw std::runtime_error(error);
}

void PeerHost::RunAsPeer(const std::function<void()>& fn) const { RunInNamedNetwork(name_, fn); }

}  // namespace pexa::testing
