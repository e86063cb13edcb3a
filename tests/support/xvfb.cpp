/*
 * Starts Xvfb in the constructor, waits on a pipe for the display number it picked, and ends the
 * process in the destructor. A failed step sets error_ and returns with display_ empty, so callers
 * check Started() before using Display().
 */
#include "xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

extern char** environ;

namespace pexa::testing {

XvfbServer::XvfbServer() {
  auto program = LookPath("Xvfb");
  if (!program) {
    error_ = program.error().message + " (scripts/install-deps installs xvfb)";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Xvfb writes the display number it chose to descriptor 3 once it accepts connections. The write
  // end is moved above 3 first, since a dup2 onto itself would keep its close-on-exec flag.
  int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  fds[1] = high;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves descriptor 3 open across exec, while the pipe's original descriptors close
  // themselves there.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{*program, "-displayfd", "3",       "-nolisten", "tcp",
                                "-ac",    "-noreset",   "-screen", "0",         "1024x768x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    // Keeps the destructor from signalling a process that never started.
    pid_ = -1;
    ::close(fds[0]);
    error_ = std::string("spawning Xvfb: ") + std::strerror(rc);
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on to the newline; each wait lasts at most 60
  // seconds.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 60000) == 1) {
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // If Xvfb exits early, read returns 0 at once, because the parent has closed its own write
    // end.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto end = number.find('\n');
  // pid_ stays set here, so the destructor still stops an Xvfb that reported nothing.
  if (end == std::string::npos || end == 0) {
    error_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number.substr(0, end);
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Tries again when a signal interrupts the wait, so the child is not left as a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace pexa::testing
