#pragma once

#include <cstdint>
#include <string>

namespace pexa::testing {

// A tmpfs of `megabytes` mounted on `dir` (made if missing) for as long as this lives, so a test
// can fill a disk without touching the machine's (needs root). Fill() writes a ballast file.
class SmallDisk {
 public:
  SmallDisk(std::string dir, int megabytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  // Writes `bytes` (all that fit when negative) into a ballast file; gives what was written.
  std::int64_t Fill(std::int64_t bytes = -1);

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace pexa::testing
