/*
 * Measures the space of a file system, hashes files and checks the form of a hash. Failed system
 * calls come back as errors carrying the path and the errno text.
 */
#include "platform/disk.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace pexa {

Result<DiskSpace> GetDiskSpace(const std::string& path) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return Failf("statvfs {}: {}", path, ErrnoText(errno));
  // Block counts are in units of f_frsize, and f_bavail leaves out blocks reserved for root: 1000
  // blocks of 4096 give 4,096,000 bytes. Widening comes before the multiplication.
  auto unit = static_cast<std::int64_t>(fs.f_frsize);
  return DiskSpace{static_cast<std::int64_t>(fs.f_bavail) * unit, static_cast<std::int64_t>(fs.f_blocks) * unit};
}

Result<std::string> Sha256File(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failf("open {}: {}", path, ErrnoText(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Reading in 64 KiB pieces keeps memory constant for a file of any size.
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Capitals pass too, while Sha256File writes lower case, so comparing the two as text must allow
// for case.
bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace pexa
