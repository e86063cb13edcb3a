/*
 * Mounts a size-limited tmpfs in the constructor, fills it through one appending ballast file, and
 * detaches it in the destructor if the mount succeeded.
 */
#include "small_disk.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace pexa::testing {

SmallDisk::SmallDisk(std::string dir, int megabytes) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  std::string size = "size=" + std::to_string(megabytes) + "m";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::int64_t SmallDisk::Fill(std::int64_t bytes) {
  int fd = ::open((dir_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(64 * 1024, 'x');
  std::int64_t done = 0;
  while (bytes < 0 || done < bytes) {
    size_t want = bytes < 0 ? block.size() : static_cast<size_t>(std::min<std::int64_t>(bytes - done, block.size()));
    ssize_t n = ::write(fd, block.data(), want);
    // A full disk ends the loop here, perhaps after a short write; the bytes already written still
    // count.
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  return done;
}

}  // namespace pexa::testing
