/*
 * Launches the kiosk program as a child process in a working directory and talks to it over HTTP
 * on 127.0.0.1. Directory, port and environment are settled before the launch; then, unless told
 * not to wait, the constructor polls the health route until it answers 200.
 */
#include "kiosk_process.h"

#include <filesystem>

#include <stdlib.h>

namespace pexa::testing {

KioskProcess::KioskProcess(Options options) {
  if (options.workdir.empty()) {
    own_workdir_ = std::make_unique<TempDir>("pexa-kiosk");
    workdir_ = own_workdir_->Path();
  } else {
    workdir_ = options.workdir;
  }
  auto colon = options.listen.rfind(':');
  port_ = std::stoi(options.listen.substr(colon + 1));
  ChildProcess::Options child;
  child.argv = options.wrapper;
  child.argv.push_back(ProgramPath("pexa-client"));
  child.cwd = workdir_;
  child.env = options.env;
  // Set after options.env is copied, so options.listen wins over an entry of the same name there.
  child.env["PEXA_LISTEN_ADDR"] = options.listen;
  // Leak reports of a killed process are noise.
  child.env["ASAN_OPTIONS"] = "detect_leaks=0";
  child_ = std::make_unique<ChildProcess>(child);
  if (options.wait_ready) WaitHealthy(std::chrono::seconds(30));
}

KioskProcess::~KioskProcess() {
  // The child runs inside the directory, so it has to go first.
  child_.reset();
  own_workdir_.reset();
}

HttpReply KioskProcess::Call(const std::string& method, const std::string& path, const std::string& body,
                             const std::map<std::string, std::string>& headers) {
  return HttpCall("127.0.0.1", port_, method, path, body, headers);
}

bool KioskProcess::WaitHealthy(std::chrono::milliseconds timeout) {
  bool healthy = false;
  // A program that has ended will not answer: stop waiting at once.
  Eventually(
      [&] {
        healthy = Call("GET", "/api/health").status == 200;
        return healthy || !child_->Running();
      },
      timeout, std::chrono::milliseconds(25));
  return healthy;
}

}  // namespace pexa::testing
