/*
 * Serves HTTP from a background thread. Start binds port 0, so the system picks a free port, and
 * sets the base URL only once the server runs.
 */
#include "local_server.h"

#include "test_support.h"

#include <chrono>
#include <stdexcept>

namespace pexa::testing {

LocalServer::LocalServer() = default;

LocalServer::~LocalServer() {
  // The thread ends only when Serve returns, so the stop comes before the join.
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

void LocalServer::Start(const std::string& host) {
  auto st = server_.Bind(host + ":0");
  if (!st) throw std::runtime_error(st.error().message);
  thread_ = std::thread([this] { (void)server_.Serve(); });
  if (!Eventually([&] { return server_.IsRunning(); }, std::chrono::seconds(60), std::chrono::milliseconds(2))) {
    throw std::runtime_error("the local server did not start");
  }
  base_ = "http://" + host + ":" + std::to_string(server_.Port());
}

}  // namespace pexa::testing
