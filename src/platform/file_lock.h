#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace pexa {

// The process's one lock for `what` of the file at `path` (its content, one flush at a time, ...),
// the same for every caller for the life of the process: objects rebuilt on the same file (at
// enrolment, at a reset) take the lock of those they replace rather than one of their own.
std::timed_mutex& FileLock(const std::string& path, std::string_view what);

}  // namespace pexa
