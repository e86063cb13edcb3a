#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pexa::testing {

class TempDir;

// The one home for fake system programs (nmcli, netstat, xrandr, xinput, apt, apt-get, sudo,
// systemctl, lp, lpstat, ...): a directory of them put first on PATH for the object's lifetime.
// Every fake records each call's argument vector and environment, then runs the bash body it was
// given. Children started with Env() see the same fakes. Under only_fakes a body finds no other
// program on PATH: name them by full path (/usr/bin/cat) or use shell builtins.
class FakeTools {
 public:
  struct Call {
    std::vector<std::string> args;           // argv[1..]
    std::map<std::string, std::string> env;  // the environment the fake was started with
  };

  // only_fakes: PATH holds the fakes alone, so every other program is "not found".
  explicit FakeTools(bool only_fakes = false);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A fake `name` that runs `body` (bash) after recording the call; "$@" holds the arguments and
  // standard input is left for the body. Adding an existing name replaces that fake.
  void Add(const std::string& name, const std::string& body);
  // A fake that prints `output` on standard output and exits with `status`.
  void AddOutput(const std::string& name, const std::string& output, int status = 0);
  void Remove(const std::string& name);

  // The calls of one fake, oldest first.
  std::vector<Call> Calls(const std::string& name) const;
  void ClearCalls();

  const std::string& Dir() const;
  // PATH with the fakes first, for children that get an explicit environment.
  std::string Path() const;
  // Environment entries for a child: {"PATH", Path()}.
  std::map<std::string, std::string> Env() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string old_path_;
  bool had_path_ = false;
  bool only_fakes_ = false;
};

}  // namespace pexa::testing
