/*
 * Gives tests scratch directories, text files, regular expressions, environment changes, child
 * processes and HTTP calls. The scoped objects make their change in the constructor and undo it in
 * the destructor, so their lifetime is the extent of the change. A ChildProcess sends its output
 * to two files that can be read while it runs. Running() is where the child is reaped and its
 * status stored; Wait(), WaitForOutput() and the destructor all go through it.
 */
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

namespace pexa::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so tmpl must be writable and holds the real directory
  // name afterwards.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::string message = "mkdtemp " + tmpl + ": " + std::strerror(errno);
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "remove " << path_ << ": " << ec.message() << " (errno " << ec.value() << ")";
}

TempWorkDir::TempWorkDir() {
  // With a null buffer getcwd allocates the result, which is freed below. If it fails, previous_
  // stays empty and the destructor does not try to go back.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    ADD_FAILURE() << "getcwd: " << std::strerror(errno);
  } else {
    previous_ = cwd;
    std::free(cwd);
  }
  // dir_ is already built here, so the throw below still removes the directory.
  if (::chdir(dir_.Path().c_str()) != 0) {
    std::string message = "chdir " + dir_.Path() + ": " + std::strerror(errno);
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
  }
}

TempWorkDir::~TempWorkDir() {
  // Leave before the directory goes, so the removal does not pull the floor from under the process.
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    ADD_FAILURE() << "chdir " << previous_ << ": " << std::strerror(errno);
  }
}

void WriteTextFile(const std::string& path, const std::string& text, mode_t mode) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  {
    // The inner scope closes and flushes the stream before chmod, which then sets the mode
    // whatever the umask or an existing file's mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, just as an empty file does.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool RegexMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

namespace {
std::vector<std::string> Groups(const std::smatch& m) {
  std::vector<std::string> out;
  // A group that took no part in the match becomes an empty string, so the indexes still follow
  // the pattern.
  for (const auto& group : m) out.push_back(group.str());
  return out;
}
}  // namespace

std::optional<std::vector<std::string>> RegexSearch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return Groups(m);
}

std::vector<std::vector<std::string>> RegexSearchAll(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  std::vector<std::vector<std::string>> out;
  // For the text "a1b2" and the pattern "([a-z])([0-9])" this gives {"a1", "a", "1"} and {"b2",
  // "b", "2"}.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(Groups(*it));
  return out;
}

std::string RegexReplace(const std::string& text, const std::string& pattern, const std::string& with) {
  // In `with`, "$1" stands for the first group and "$&" for the whole match.
  return std::regex_replace(text, std::regex(pattern), with);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

mode_t FileMode(const std::string& path) {
  struct stat st{};
  // A path that cannot be read gives 0, which looks the same as a file with no permission bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // had_ tells a variable that was set but empty from one that was not set, so the destructor
    // restores the right one.
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

// The program's path as execvp would find it on `path` (the child's PATH).
std::string ResolveProgram(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current directory: for "a::b" the loop tries a, then ".", then b.
    std::string dir = end > start ? path.substr(start, end - start) : ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  static int counter = 0;
  // The pid keeps the files of different test processes apart, the counter those of several
  // children of one process.
  std::string base =
      (fs::temp_directory_path() / ("pexa-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
          .string();
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  // Everything the child needs is made before the fork: the parent has other threads, so the child
  // may only make async-signal-safe calls until exec (a malloc there can wait for ever on a lock
  // another thread held at the fork).
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers reach into env_strings and options.argv, so both must be complete by now: a
  // later push_back could move the strings.
  std::vector<char*> envp;
  for (auto& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An empty argv throws here, before the fork. The lookup uses the child's PATH, including one
  // replaced by options.env.
  const std::string program = ResolveProgram(options.argv.at(0), env["PATH"]);
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means the
    // directory could not be entered, 127 that the program could not be started.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::string ChildProcess::Stdout() const { return ReadTextFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadTextFile(err_path_); }

bool ChildProcess::Running() {
  // Once reaped, the child cannot be waited for again, so the answer comes from exited_.
  if (exited_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  bool seen = false;
  // A program that has ended writes nothing more: stop waiting once its output is read.
  Eventually(
      [&] {
        // Asked before the output is read: the other way round, a child could write the text and
        // exit between the two steps, and the text would be missed.
        bool running = Running();
        seen = Stdout().find(text) != std::string::npos;
        return seen || !running;
      },
      timeout, std::chrono::milliseconds(20));
  return seen;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A time-out leaves the child running, so the caller may wait again or call Kill().
  if (!Eventually([&] { return !Running(); }, timeout, std::chrono::milliseconds(10))) return -1;
  return status_;
}

void ChildProcess::Kill(int signal) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!exited_ && pid_ > 0) ::kill(pid_, signal);
}

std::string ProgramPath(const std::string& name) { return std::string(PEXA_BIN_DIR) + "/" + name; }

std::string SourcePath(const std::string& relative) { return std::string(PEXA_SOURCE_DIR) + "/" + relative; }

int FreePort() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice. Closing the socket frees the
  // port, so nothing reserves it for the caller.
  addr.sin_port = 0;
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(sock);
  return port;
}

HttpReply HttpCall(const std::string& host, int port, const std::string& method, const std::string& path,
                   const std::string& body, const std::map<std::string, std::string>& headers) {
  httplib::Client client(host, port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  // Leaves a compressed body as the server sent it, so tests can check the encoding itself.
  client.set_decompress(false);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = h;
  req.body = body;
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  auto res = client.send(req);
  HttpReply reply;
  // Without a response the status stays 0 and error says why; an HTTP error such as 500 is an
  // ordinary reply.
  if (!res) {
    reply.error = httplib::to_string(res.error());
    return reply;
  }
  reply.status = res->status;
  reply.body = res->body;
  for (const auto& [k, v] : res->headers) {
    std::string lower = k;
    // tolower needs a value in the unsigned char range; a negative char would be undefined
    // behaviour.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated, the last value replaces the earlier ones.
    reply.headers[lower] = v;
  }
  return reply;
}

}  // namespace pexa::testing
