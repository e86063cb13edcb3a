#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pexa::testing {

// A second network host for end-to-end tests: a named network namespace joined to the test's own
// namespace by a veth pair. The test side gets `local_ip`, the peer `peer_ip` (TEST-NET-1
// addresses, which exist only inside these namespaces).
class PeerHost {
 public:
  PeerHost(std::string local_ip = "192.0.2.1", std::string peer_ip = "192.0.2.2");
  ~PeerHost();
  const std::string& LocalIp() const { return local_ip_; }
  const std::string& PeerIp() const { return peer_ip_; }
  const std::string& Namespace() const { return name_; }
  // Runs fn on a thread that has joined the peer's namespace, so its sockets are the peer's.
  void RunAsPeer(const std::function<void()>& fn) const;

 private:
  std::string name_, local_ip_, peer_ip_, local_if_;
};

// Runs fn on a thread in a network namespace of its own where only loopback exists, up; with
// own_hostname also in a host-name namespace of its own. Threads and programs that fn starts share
// the namespaces, so nothing they do reaches the machine's real network. An exception thrown by
// fn is thrown again here.
void RunInPrivateNetwork(const std::function<void()>& fn, bool own_hostname = false);

// Runs fn on a thread that has joined the named network namespace (/run/netns/<name>), so its
// sockets and the programs it starts are that namespace's; throws when it cannot join.
void RunInNamedNetwork(const std::string& name, const std::function<void()>& fn);

// Runs `ip` with the arguments in the calling thread's network namespace; throws on failure.
void RunIp(const std::vector<std::string>& args);

// A TCP listener on ip:port, the address first made local on the calling thread's loopback (as
// 8.8.8.8 for the internet check). Returns the listening socket; throws on failure.
int ListenOnLoopbackAddress(const std::string& ip, int port);

// Limits loopback of the calling thread's namespace to `rate` (a tc rate such as "4mbit") with a
// token bucket, as a slow shop link would; every connection on loopback shares it.
void SlowLoopback(const std::string& rate);

// The hardware address of an interface in the calling thread's namespace ("" when unknown).
std::string LinkAddress(const std::string& interface);

}  // namespace pexa::testing
