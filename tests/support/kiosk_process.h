#pragma once

#include <map>
#include <memory>
#include <string>

#include "test_support.h"

namespace pexa::testing {

// The real kiosk program in a temporary working directory of its own.
class KioskProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;
    std::string listen = ":8080";  // PEXA_LISTEN_ADDR
    std::string workdir;           // empty: a fresh temporary directory
    bool wait_ready = true;
    std::vector<std::string> wrapper;  // e.g. {"ip", "netns", "exec", "x"}
  };
  explicit KioskProcess(Options options);
  ~KioskProcess();

  ChildProcess& Process() { return *child_; }
  const std::string& WorkDir() const { return workdir_; }
  int Port() const { return port_; }
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::map<std::string, std::string>& headers = {});
  bool WaitHealthy(std::chrono::milliseconds timeout);

 private:
  std::string workdir_;
  std::unique_ptr<TempDir> own_workdir_;
  int port_ = 8080;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace pexa::testing
