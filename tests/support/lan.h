#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pexa::testing {

// One host of a Lan: a named network namespace with one address on the shared /24.
struct LanHost {
  std::string ns;  // for `ip netns exec <ns>` wrappers
  std::string ip;
  std::string iface;  // its end of the veth pair, inside ns
};

// Several network hosts on one private subnet: a bridge in the test's own namespace with a veth
// pair to a namespace per host. The test side has `<prefix>.1` on the bridge, so it reaches every
// host; hosts reach each other as on a site's LAN.
class Lan {
 public:
  explicit Lan(std::string prefix = "10.77.0");
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // A new host with the address <prefix>.<n> (n from 2 to 254).
  const LanHost& AddHost(int n);
  // Takes a host's link down or up, as when its cable is pulled or plugged in.
  void SetLink(const LanHost& host, bool up);
  // Runs fn on a thread that has joined the host's namespace, so its sockets are the host's.
  void RunOn(const LanHost& host, const std::function<void()>& fn) const;
  // `ip netns exec <ns>`, to start a program on a host.
  static std::vector<std::string> Wrapper(const LanHost& host);

 private:
  std::string prefix_, bridge_, tag_;
  std::vector<std::unique_ptr<LanHost>> hosts_;
};

}  // namespace pexa::testing
