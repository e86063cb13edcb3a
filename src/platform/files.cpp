/*
 * Cleans and joins paths as text, reads whole files, and replaces files by renaming a finished
 * temporary one over them. Every replacement follows one sequence: create the temporary file
 * beside the target, write it, set its mode and flush it where wanted, then commit. Dropping it
 * before the commit removes it, while a process killed midway leaves it behind for the start-up
 * sweep, which recognises it by name alone. Failed system calls come back with their errno as the
 * code, except in the best-effort flush and removal helpers.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexa {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // For "a//b/../c/" the elements are a, b, which ".." then pops, and c, giving "a/c".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept cannot be cancelled by the next one: "../a/../.." becomes "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // An absolute `b` still lands below `a`: "/srv" and "/etc" make "/srv//etc", cleaned to
  // "/srv/etc".
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

bool IsWithin(std::string_view base, std::string_view path) {
  std::string b = CleanPath(base);
  std::string p = CleanPath(path);
  // A cleaned relative path carries no "./" prefix to compare with, so this base is tested by what
  // the path must not be.
  if (b == ".") return p != ".." && !p.starts_with("../") && !p.starts_with("/");
  if (p == b) return true;
  if (b == "/") return p.starts_with("/");
  // The separator check keeps "/database" from counting as inside "/data".
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

Result<std::string> JoinWithin(std::string_view base, std::string_view outside) {
  // Cleaning comes before the check: under "/srv/data", "a/../b" becomes "/srv/data/b" and passes,
  // while "../x" becomes "/srv/x" and is refused.
  std::string joined = JoinPath(base, outside);
  if (!IsWithin(base, joined)) return Failf("path \"{}\" leaves {}", outside, base);
  return joined;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // A text that starts with two capitals is left alone, since it begins with an acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Callers pass errno as an argument, so it is read before formatting or closing a descriptor can
// overwrite it.
std::unexpected<Error> PathError(std::string_view op, std::string_view path, int err) {
  return std::unexpected<Error>(Error{fmt::format("{} {}: {}", op, path, ErrnoText(err)), err});
}

namespace {

// The change time is included because a program can set a file's modification time back, but not
// this one.
FileIdentity IdentityOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

Result<FileContent> ReadFileWithIdentity(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  FileContent out;
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return PathError("stat", path, errno);
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  // Taken before the read, so if the file is written meanwhile, a later StatIdentity can show the
  // difference.
  out.identity = IdentityOf(st);
  // The size is only a hint for the reservation. Reading goes on until read() gives 0, so a file
  // that grows or reports size 0 still comes whole.
  if (st.st_size > 0) out.data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  auto content = PEXA_TRY(ReadFileWithIdentity(path));
  return std::move(content.data);
}

Result<FileIdentity> StatIdentity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return IdentityOf(st);
}

TempFile::TempFile(std::string target, std::string path, UniqueFd fd)
    : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}

Result<TempFile> TempFile::Create(std::string target, std::string_view suffix, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // IsTempLeftoverName matches this exact form, with ".tmp" or ".part" as the suffix and
  // zero-padded digits. Change both together, or leftovers stay on the disk.
  std::string path = fmt::format("{}{}-{:016x}", target, suffix, rng());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return PathError("open", path, errno);
  return TempFile(std::move(target), std::move(path), std::move(fd));
}

// The source is marked committed so that its destructor does not unlink the file the new object
// now owns.
TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  fd_.Reset();
  if (!committed_) ::unlink(path_.c_str());
}

Status TempFile::Write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  // write() may take fewer bytes than offered, so the rest is offered again.
  while (left > 0) {
    ssize_t n = ::write(fd_.Get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", target_, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status TempFile::SetMode(mode_t mode) {
  if (::fchmod(fd_.Get(), mode) != 0) return PathError("chmod", target_, errno);
  return Ok();
}

Status TempFile::Sync() {
  if (::fsync(fd_.Get()) != 0) return PathError("sync", target_, errno);
  return Ok();
}

Status TempFile::Close() {
  if (fd_.Close() != 0) return PathError("close", target_, errno);
  return Ok();
}

Status TempFile::Commit(SyncDir sync_dir) {
  // Closing can report a delayed write error, so it comes before the rename and a failure leaves
  // the target untouched.
  PEXA_TRY(Close());
  if (::rename(path_.c_str(), target_.c_str()) != 0) return PathError("rename", target_, errno);
  // Set only once the rename has worked; after a failure the destructor still removes the
  // temporary file.
  committed_ = true;
  if (sync_dir == SyncDir::kYes) SyncDirectory(ParentDir(target_));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Mode 0600 keeps the content private to the owner until SetMode applies the wanted mode.
  auto file = PEXA_TRY(TempFile::Create(path, ".tmp", 0600));
  PEXA_TRY(file.Write(data));
  PEXA_TRY(file.SetMode(mode));
  // The flush follows the mode change so that it covers both, and precedes the rename, since
  // otherwise a power cut could leave the target's name on a file whose data never reached the
  // disk.
  PEXA_TRY(file.Sync());
  return file.Commit(TempFile::SyncDir::kYes);
}

Status CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return PathError("open", src, errno);
  auto out = PEXA_TRY(TempFile::Create(dst, ".part", 0666));
  char buf[1 << 16];
  Status st = Ok();
  // Ends at the end of the input, on a read error or on a failed write. In the error cases the
  // return drops `out`, which removes the partial copy.
  while (st) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = PathError("read", src, errno);
    if (n <= 0) break;
    st = out.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (!st) return st;
  return out.Commit(TempFile::SyncDir::kNo);
}

Status SyncFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  // fsync acts on the file rather than the descriptor, so it covers data written earlier through
  // other descriptors.
  if (::fsync(fd.Get()) != 0) return PathError("sync", path, errno);
  return Ok();
}

void StartWriteback(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A length of 0 means up to the end of the file. This alone makes nothing durable, as metadata
  // and the disk's own cache are not flushed.
  if (fd) ::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.Get());
}

void SyncDirectoryTree(const std::string& root) {
  std::error_code ec;
  // The iterator does not yield `root` itself, so that is flushed after the loop, even when an
  // error has ended the walk early.
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) SyncDirectory(it->path().string());
  }
  SyncDirectory(root);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Works on the text as given: "a/b/" yields "a/b", so pass a cleaned path to get the real parent.
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status MakeDirs(const std::string& path) {
  std::string clean = CleanPath(path);
  struct stat st{};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", clean, ENOTDIR);
  }
  auto slash = clean.rfind('/');
  // Climbs to the nearest existing ancestor, then creates downwards as the calls return. "/a" has
  // its slash at 0 and a bare name has none, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    PEXA_TRY(MakeDirs(clean.substr(0, slash)));
  }
  if (::mkdir(clean.c_str(), 0755) != 0) {
    // Another thread or process may have created the directory since the stat above.
    if (errno == EEXIST) return Ok();
    return PathError("mkdir", clean, errno);
  }
  // A new directory is only as durable as its entry in the parent.
  SyncDirectory(ParentDir(clean));
  return Ok();
}

// Any stat failure counts as absence, including a parent directory that may not be searched.
bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool EntryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsTempLeftoverName(std::string_view name) {
  for (std::string_view marker : {std::string_view(".tmp-"), std::string_view(".part-")}) {
    auto at = name.rfind(marker);
    // A marker at position 0 has no target name before it. "x.tmp-00ff00ff00ff00ff" matches, but
    // upper-case digits or only 15 of them do not.
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view digits = name.substr(at + marker.size());
    if (digits.size() == 16 && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

int RemoveTempLeftovers(const std::string& dir) {
  std::error_code ec;
  int removed = 0;
  // Paths are collected first and deleted after the walk, so the iterator never runs over
  // directories that are being changed.
  std::vector<std::filesystem::path> doomed;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && IsTempLeftoverName(it->path().filename().string())) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    if (std::filesystem::remove(path, ec)) ++removed;
  }
  return removed;
}

}  // namespace pexa
