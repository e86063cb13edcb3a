/*
 * Runs external programs without a shell and collects their output. RunProcess finds the program
 * through LookPath, builds the child's environment and arguments, spawns it with pipes on standard
 * input and output, serves both pipes from one poll loop and then reaps the child. The smaller
 * functions read an environment variable and end the process at once.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"

extern char** environ;

namespace pexa {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> LookPath(const std::string& name) {
  // The regular-file test matters because a searchable directory passes the X_OK check too.
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Failf("executable file not found: {}", name);
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // `<=` lets a trailing colon yield one last empty element: for "/bin:" pos becomes 5, equal to
  // the size, and the current directory is tried.
  while (pos <= dirs.size()) {
    size_t next = dirs.find(':', pos);
    if (next == std::string::npos) next = dirs.size();
    // An empty element means the current directory. (Built in one step: assigning "." afterwards
    // trips a false -Wrestrict in GCC 12's optimised builds.)
    std::string dir = next > pos ? dirs.substr(pos, next - pos) : std::string(".");
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    pos = next + 1;
  }
  return Failf("executable file not found: {}", name);
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                                 std::string* output_on_error) {
  if (argv.empty()) return Fail("no command");
  auto program = PEXA_TRY(LookPath(argv[0]));

  // Environment: ours with the overrides applied.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings, which must be complete before the first is taken and
  // stay unchanged until the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int fds_out[2];
  int fds_in[2];
  if (::pipe2(fds_out, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  UniqueFd out_read(fds_out[0]), out_write(fds_out[1]);
  if (::pipe2(fds_in, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  UniqueFd in_read(fds_in[0]), in_write(fds_in[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
  if (options.combine_output) {
    posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing but the standard three: descriptors opened without close-on-exec (the server's
  // connections among them, by other libraries) must not live on in a print job or a tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // No blocked signal either: the program blocks SIGTERM in its threads to stop in order.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies by now. With this write end still open here, the read below would
  // never report end of file and the loop would hang.
  out_write.Reset();
  in_read.Reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Failf("fork/exec {}: {}", program, ErrnoText(rc));

  // Feed the input and collect the output together, so neither side can block the other.
  ProcessResult result;
  std::string_view input = options.input;
  // With no input the pipe closes at once and the child reads end of file. Otherwise it turns
  // non-blocking: a blocking write of more than the pipe holds would stall while the child waits
  // for its output to be read.
  if (input.empty()) {
    in_write.Reset();
  } else {
    ::fcntl(in_write.Get(), F_SETFL, O_NONBLOCK);
  }
  char buf[65536];
  bool out_open = true;
  while (out_open || in_write) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_read.Get(), POLLIN, 0};
    if (in_write) fds[n++] = {in_write.Get(), POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: when the child closes its end poll may report only
      // POLLHUP, and it takes a read returning 0 to end this side.
      if (fds[i].fd == out_read.Get() && fds[i].revents) {
        ssize_t got = ::read(out_read.Get(), buf, sizeof buf);
        if (got > 0) {
          result.output.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          out_open = false;
        }
      } else if (fds[i].fd == in_write.Get() && fds[i].revents) {
        ssize_t put = ::write(in_write.Get(), input.data(), input.size());
        if (put > 0) input.remove_prefix(static_cast<size_t>(put));
        // Closing after the last byte gives the child its end of input. A full pipe or an
        // interrupted call leaves it open for the next round; another write error drops the rest
        // of the input without failing the run.
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in_write.Reset();
      }
    }
  }
  out_read.Reset();
  in_write.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // SIGKILL, signal 9, gives 137, as in a shell.
    result.exit_status = 128 + WTERMSIG(status);
    // An error carries no ProcessResult, so the output collected leaves through the caller's
    // pointer.
    if (output_on_error) *output_on_error = result.output;
    return Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))), result.exit_status);
  }
  if (result.exit_status != 0) {
    if (output_on_error) *output_on_error = result.output;
    return Fail(fmt::format("exit status {}", result.exit_status), result.exit_status);
  }
  return result;
}

// _exit skips exit handlers and static destructors, and would lose buffered stdio output, so the
// open output streams are flushed first.
void ExitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace pexa
