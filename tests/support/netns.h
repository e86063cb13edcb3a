#pragma once

#include <functional>
#include <string>

namespace pexa::testing {

// A second network host for end-to-end tests: a named network namespace joined to the test's own
// namespace by a veth pair. The test side gets `local_ip`, the peer `peer_ip` (TEST-NET-1
// addresses, which exist only inside these namespaces).
class PeerHost {
 public:
  PeerHost(std::string local_ip = "192.0.2.1", std::string peer_ip = "192.0.2.2");
  ~PeerHost();
  const std::string& local_ip() const { return local_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }
  const std::string& name() const { return name_; }
  // Runs fn on a thread that has joined the peer's namespace, so its sockets are the peer's.
  void RunAsPeer(const std::function<void()>& fn) const;

 private:
  std::string name_, local_ip_, peer_ip_, local_if_;
};

}  // namespace pexa::testing
