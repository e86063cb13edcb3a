#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace pexa {

// The file system holding `path`: bytes an unprivileged writer may still use, and its size.
struct DiskSpace {
  std::int64_t available = 0;
  std::int64_t total = 0;
};
Result<DiskSpace> GetDiskSpace(const std::string& path);

// The SHA-256 of a file's content, as 64 lower-case hex digits.
Result<std::string> Sha256File(const std::string& path);

// True for text that can be a SHA-256 hex digest (64 hex digits, either case).
bool IsSha256Hex(const std::string& text);

}  // namespace pexa
