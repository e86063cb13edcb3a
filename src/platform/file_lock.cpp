/*
 * Looks up a process-wide mutex by cleaned path and `what`, so "a//b" and "a/b" share one.
 */
#include "platform/file_lock.h"

#include "platform/files.h"
#include "platform/mutex_table.h"

namespace pexa {

std::timed_mutex& FileLock(const std::string& path, std::string_view what) {
  static TimedMutexTable locks;
  return locks.For(CleanPath(path) + '\n' + std::string(what));
}

}  // namespace pexa
