/*
 * Writes log lines to standard output or, with a timestamp, to standard error. Both paths finish
 * the line first and then write it under one shared mutex.
 */
#include "platform/log.h"

#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace pexa {
namespace {

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the loop goes on from the first unwritten byte;
    // an error ends it.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(OutputMutex());
  WriteAll(STDOUT_FILENO, out);
}

std::string StdLogStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void StdLog(std::string_view message) {
  std::string out = StdLogStamp() + " " + std::string(message);
  // The stamp and space guarantee that out is not empty here.
  if (out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(OutputMutex());
  WriteAll(STDERR_FILENO, out);
}

}  // namespace pexa
