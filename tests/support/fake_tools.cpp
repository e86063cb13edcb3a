/*
 * Puts a private directory of bash scripts on PATH and reads back what they recorded. Add writes a
 * script that stores its arguments and environment as NUL-separated files under ".calls" before
 * running its body, and Calls turns those files into values. PATH belongs to the whole process, so
 * the constructor changes it for everything the test starts, and the destructor puts the old value
 * back.
 */
#include "fake_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace pexa::testing {

namespace fs = std::filesystem;

namespace {

// Each NUL ends a part, so "a\0\0b\0" gives "a", "" and "b": empty arguments survive, and the last
// NUL adds no extra part. Text after the last NUL counts as a part too.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Single-quoted for bash.
std::string Quote(const std::string& text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void WriteOrFail(const fs::path& path, const std::string& text, mode_t mode) {
  {
    // The inner block closes the file before the mode is set, so a script is complete and no
    // longer open for writing when it becomes executable.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) ADD_FAILURE() << "FakeTools: cannot write " << path << ": " << std::strerror(errno);
  }
  // Set explicitly because the umask would cut the mode of a newly created file.
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "FakeTools: chmod " << path << ": " << std::strerror(errno);
}

// "<digits>.<digits>": what follows "<name>." in a call record's name.
bool IsStamp(std::string_view text) {
  auto dot = text.find('.');
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dot != std::string_view::npos && digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

}  // namespace

FakeTools::FakeTools(bool only_fakes) : dir_(std::make_unique<TempDir>("pexa-fake-tools")), only_fakes_(only_fakes) {
  std::error_code ec;
  fs::create_directories(fs::path(Dir()) / ".calls", ec);
  if (ec) ADD_FAILURE() << "FakeTools: mkdir " << Dir() << "/.calls: " << ec.message();
  if (const char* path = std::getenv("PATH")) {
    // Tells an unset PATH from an empty one, so the destructor knows whether to restore or unset
    // it. Path() reads both fields, so they are filled before it is called.
    had_path_ = true;
    old_path_ = path;
  }
  ::setenv("PATH", Path().c_str(), 1);
}

FakeTools::~FakeTools() {
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

const std::string& FakeTools::Dir() const { return dir_->Path(); }

// The recording lines name date and env by full path, so they work when PATH holds only fakes and
// never run a fake of the same name.
void FakeTools::Add(const std::string& name, const std::string& body) {
  // Call records are named by a nanosecond clock reading and the pid, so they sort oldest first.
  std::string script =
      "#!/bin/bash\n"
      "rec=" +
      Quote(Dir() + "/.calls/" + name) +
      ".$(/usr/bin/date +%s%N).$$\n"
      "printf '%s\\0' \"$@\" > \"$rec.args\"\n"
      "/usr/bin/env -0 > \"$rec.env\"\n" +
      body + "\n";
  WriteOrFail(fs::path(Dir()) / name, script, 0755);
}

void FakeTools::AddOutput(const std::string& name, const std::string& output, int status) {
  // The text is kept in a file and printed by cat, so the shell does not interpret it. Its name
  // does not end in ".args", so Calls passes over it.
  fs::path out = fs::path(Dir()) / ".calls" / (name + ".output");
  WriteOrFail(out, output, 0644);
  Add(name, "/usr/bin/cat " + Quote(out.string()) + "\nexit " + std::to_string(status));
}

void FakeTools::Remove(const std::string& name) {
  std::error_code ec;
  fs::remove(fs::path(Dir()) / name, ec);  // removing one that is not there is fine
  if (ec) ADD_FAILURE() << "FakeTools: remove " << name << ": " << ec.message();
}

std::vector<FakeTools::Call> FakeTools::Calls(const std::string& name) const {
  std::vector<std::string> records;
  std::string prefix = name + ".";
  for (const auto& entry : fs::directory_iterator(fs::path(Dir()) / ".calls")) {
    std::string file = entry.path().filename().string();
    // The stamp check keeps similar names apart: for "apt", the record "apt.x.17.42.args" leaves
    // "x.17.42", which is no stamp, while "apt.17.42.args" matches. The 5 is the length of
    // ".args".
    if (file.starts_with(prefix) && file.ends_with(".args") &&
        IsStamp(std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 5))) {
      records.push_back(file.substr(0, file.size() - 5));
    }
  }
  std::sort(records.begin(), records.end());
  std::vector<Call> calls;
  for (const auto& record : records) {
    std::string base = (fs::path(Dir()) / ".calls" / record).string();
    Call call;
    call.args = SplitNul(ReadTextFile(base + ".args"));
    for (const auto& entry : SplitNul(ReadTextFile(base + ".env"))) {
      // Split at the first "=" only, since a value may hold more of them.
      size_t eq = entry.find('=');
      if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void FakeTools::ClearCalls() {
  for (const auto& entry : fs::directory_iterator(fs::path(Dir()) / ".calls")) {
    // The ".output" files are no call records: fakes made by AddOutput still print them.
    if (!entry.path().string().ends_with(".output")) fs::remove(entry.path());
  }
}

std::string FakeTools::Path() const {
  // An empty old PATH is left out, because a trailing ":" would make the shell search the current
  // directory.
  return !only_fakes_ && had_path_ && !old_path_.empty() ? Dir() + ":" + old_path_ : Dir();
}

std::map<std::string, std::string> FakeTools::Env() const { return {{"PATH", Path()}}; }

}  // namespace pexa::testing
