#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace pexa::testing {

// Polls `done` every `interval` until it holds or the deadline passes; the last answer decides.
// The default deadline is generous on purpose: the machine is shared and the sanitizer build is
// slow, and nothing that waits here measures speed. Every wait in the tests goes through here, so
// a fault shows as a failed expectation, never as a hang.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds deadline = std::chrono::seconds(120),
                std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(interval);
  }
  return done();
}

// A fresh directory under the system's temporary directory, removed with all it holds when the
// object goes. A failure to make or remove it is a test failure naming the path and the errno text;
// making it throws as well, so nothing runs in a directory that is not there.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pexa-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A TempDir that is the working directory for the object's lifetime; the previous one comes back
// afterwards. Failing to enter or leave it is a test failure.
class TempWorkDir {
 public:
  TempWorkDir();
  ~TempWorkDir();
  const std::string& Path() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::string previous_;
};

// Writes a file, creating its parent directories.
void WriteTextFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string ReadTextFile(const std::string& path);
mode_t FileMode(const std::string& path);

// Regular expressions (ECMAScript), all built in test_support.cpp: std::regex adds seconds to the
// compile of every file that uses it.
// Whether the pattern matches the whole text.
bool RegexMatch(const std::string& text, const std::string& pattern);
// The first match's groups (0: the whole match), or none.
std::optional<std::vector<std::string>> RegexSearch(const std::string& text, const std::string& pattern);
// Every match's groups, in order.
std::vector<std::vector<std::string>> RegexSearchAll(const std::string& text, const std::string& pattern);
// The text with every match replaced by `with`.
std::string RegexReplace(const std::string& text, const std::string& pattern, const std::string& with);

// The bytes with these values, e.g. an ESC/POS command: Bytes({0x1d, 0x56, 0x00}).
std::string Bytes(std::initializer_list<int> values);

// Sets or clears an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A child process with its standard output and error captured to files.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> env;  // added to (or replacing) this process's environment
  };
  explicit ChildProcess(Options options);
  ~ChildProcess();
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits for stdout to contain `text`; false on time-out or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit; the exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  void Kill(int signal = 9);
  bool Running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_path_, err_path_;
};

// Path of one of the built programs (build/bin/<name>).
std::string ProgramPath(const std::string& name);
// Path of a file of the source tree, such as "scripts/setup-cups-queue".
std::string SourcePath(const std::string& relative);

// A port number that is free on loopback right now.
int FreePort();

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};
// One plain HTTP/1.1 request over a fresh connection.
HttpReply HttpCall(const std::string& host, int port, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::map<std::string, std::string>& headers = {});

}  // namespace pexa::testing
