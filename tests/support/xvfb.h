#pragma once

#include <string>

#include <sys/types.h>

namespace pexa::testing {

// A real X server (Xvfb) on a display number it picks itself, for the life of the object. Xvfb
// lists one output, "screen", and refuses to rotate it.
class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool Started() const { return !display_.empty(); }
  const std::string& Error() const { return error_; }
  // ":N"
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace pexa::testing
