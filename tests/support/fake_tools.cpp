#include "fake_tools.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace pexa::testing {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

FakeTools::FakeTools(bool only_fakes) : only_fakes_(only_fakes) {
  std::string tmpl = (fs::temp_directory_path() / "pexa-fake-tools-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("FakeTools: mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(fs::path(dir_) / ".calls");
  if (const char* path = std::getenv("PATH")) {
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
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeTools::Add(const std::string& name, const std::string& body) {
  // Call records are named by a nanosecond clock reading and the pid, so they sort oldest first.
  std::string script = "#!/bin/bash\n"
                       "rec=" + Quote(dir_ + "/.calls/" + name) + ".$(/usr/bin/date +%s%N).$$\n"
                       "printf '%s\\0' \"$@\" > \"$rec.args\"\n"
                       "/usr/bin/env -0 > \"$rec.env\"\n" + body + "\n";
  fs::path path = fs::path(dir_) / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
  ::chmod(path.c_str(), 0755);
}

void FakeTools::AddOutput(const std::string& name, const std::string& output, int status) {
  fs::path out = fs::path(dir_) / ".calls" / (name + ".output");
  std::ofstream(out, std::ios::binary | std::ios::trunc) << output;
  Add(name, "/usr/bin/cat " + Quote(out.string()) + "\nexit " + std::to_string(status));
}

void FakeTools::Remove(const std::string& name) { fs::remove(fs::path(dir_) / name); }

std::vector<FakeTools::Call> FakeTools::Calls(const std::string& name) const {
  std::vector<std::string> records;
  std::string prefix = name + ".";
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / ".calls")) {
    std::string file = entry.path().filename().string();
    if (file.rfind(prefix, 0) == 0 && file.size() > 5 && file.ends_with(".args")) {
      records.push_back(file.substr(0, file.size() - 5));
    }
  }
  std::sort(records.begin(), records.end());
  std::vector<Call> calls;
  for (const auto& record : records) {
    Call call;
    call.args = SplitNul(ReadAll(fs::path(dir_) / ".calls" / (record + ".args")));
    for (const auto& entry : SplitNul(ReadAll(fs::path(dir_) / ".calls" / (record + ".env")))) {
      size_t eq = entry.find('=');
      if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void FakeTools::ClearCalls() {
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / ".calls")) {
    if (!entry.path().string().ends_with(".output")) fs::remove(entry.path());
  }
}

std::string FakeTools::Path() const {
  return !only_fakes_ && had_path_ && !old_path_.empty() ? dir_ + ":" + old_path_ : dir_;
}

std::map<std::string, std::string> FakeTools::Env() const { return {{"PATH", Path()}}; }

}  // namespace pexa::testing
