/*
 * Builds a small network out of a bridge, one namespace per host and a veth pair between them, by
 * running ip commands in order. The constructor makes the bridge that AddHost plugs each host
 * into, and the destructor takes the hosts down before the bridge.
 */
#include "lan.h"

#include <atomic>
#include <string>

#include <unistd.h>

#include "netns.h"
#include "platform/process.h"

namespace pexa::testing {

Lan::Lan(std::string prefix) : prefix_(std::move(prefix)) {
  static std::atomic<int> counter{0};
  // Keeps the names of several Lans apart yet short: process 123456 gives its first Lan the tag
  // "23456-0".
  tag_ = std::to_string(::getpid() % 100000) + "-" + std::to_string(counter++);
  bridge_ = "pxbr" + tag_;
  RunIp({"link", "add", bridge_, "type", "bridge"});
  RunIp({"addr", "add", prefix_ + ".1/24", "dev", bridge_});
  RunIp({"link", "set", bridge_, "up"});
}

Lan::~Lan() {
  // Failures are ignored, as a destructor must not throw. A veth end goes away with its namespace
  // and takes the outside end along.
  for (const auto& host : hosts_) (void)RunProcess({"ip", "netns", "del", host->ns});
  (void)RunProcess({"ip", "link", "del", bridge_});
}

const LanHost& Lan::AddHost(int n) {
  auto host = std::make_unique<LanHost>();
  std::string id = tag_ + "-" + std::to_string(n);
  host->ns = "pexa-lan-" + id;
  host->ip = prefix_ + "." + std::to_string(n);
  host->iface = "eth0";
  std::string outside = "pxv" + id;  // at most 15 characters
  RunIp({"netns", "add", host->ns});
  RunIp({"link", "add", outside, "type", "veth", "peer", "name", host->iface, "netns", host->ns});
  RunIp({"link", "set", outside, "master", bridge_});
  RunIp({"link", "set", outside, "up"});
  RunIp({"-n", host->ns, "addr", "add", host->ip + "/24", "dev", host->iface});
  RunIp({"-n", host->ns, "link", "set", host->iface, "up"});
  RunIp({"-n", host->ns, "link", "set", "lo", "up"});
  // Held by pointer, so references given out earlier stay valid when the vector grows.
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

void Lan::SetLink(const LanHost& host, bool up) {
  RunIp({"-n", host.ns, "link", "set", host.iface, up ? "up" : "down"});
}

void Lan::RunOn(const LanHost& host, const std::function<void()>& fn) const { RunInNamedNetwork(host.ns, fn); }

std::vector<std::string> Lan::Wrapper(const LanHost& host) { return {"ip", "netns", "exec", host.ns}; }

}  // namespace pexa::testing
