#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pexa {

// One mutex per key (a file or device path) for the life of the process, so every user of the
// same key takes the same lock whichever object it goes through. Keys are never removed: they are
// few. The timed kind serves locks whose waits must be bounded.
template <typename Mutex>
class BasicMutexTable {
 public:
  Mutex& For(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<Mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;  // guards locks_
  std::map<std::string, std::unique_ptr<Mutex>> locks_;
};

using MutexTable = BasicMutexTable<std::mutex>;
using TimedMutexTable = BasicMutexTable<std::timed_mutex>;

}  // namespace pexa
