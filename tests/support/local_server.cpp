#include "local_server.h"

#include <chrono>
#include <stdexcept>

namespace pexa::testing {

LocalServer::LocalServer() = default;

LocalServer::~LocalServer() {
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

void LocalServer::Start(const std::string& host) {
  auto st = server_.Bind(host + ":0");
  if (!st) throw std::runtime_error(st.error().message);
  thread_ = std::thread([this] { (void)server_.Serve(); });
  while (!server_.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  base_ = "http://" + host + ":" + std::to_string(server_.Port());
}

}  // namespace pexa::testing
