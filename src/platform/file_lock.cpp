#include "platform/file_lock.h"

#include <map>
#include <memory>

#include "platform/files.h"

namespace pexa {

std::timed_mutex& FileLock(const std::string& path, std::string_view what) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>, std::less<>> locks;
  std::string key = CleanPath(path) + '\n' + std::string(what);
  std::lock_guard lock(table_mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

}  // namespace pexa
