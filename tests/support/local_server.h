#pragma once

#include <string>
#include <thread>

#include "platform/http_server.h"

namespace pexa::testing {

// A real HTTP server on a free loopback port, serving on a thread of its own until destroyed.
// Register routes on Server() before Start().
class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  HttpServer& Server() { return server_; }
  void Start(const std::string& host = "127.0.0.1");
  int Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const { return base_; }

 private:
  HttpServer server_{HttpServer::Options{.access_log = false}};
  std::thread thread_;
  std::string base_;
};

}  // namespace pexa::testing
