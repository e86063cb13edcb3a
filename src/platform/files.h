#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace pexa {

// Lexical clean-up of a slash-separated path: repeated separators become one, "." elements go,
// ".." removes the element before it, ".." at the start of a relative path stays, ".." at the root
// of an absolute path is dropped, and an empty result is ".".
std::string CleanPath(std::string_view path);

// Concatenates the non-empty elements with "/" and cleans the result. Unlike
// std::filesystem::operator/, an absolute right-hand side does not replace the left.
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, Rest... rest) {
  return JoinPath(JoinPath(a, b), c, rest...);
}

// True when `path` (after cleaning) is `base` or lies below it.
bool IsWithin(std::string_view base, std::string_view path);

// Joins an outside path under `base` and refuses one that climbs out of it.
Result<std::string> JoinWithin(std::string_view base, std::string_view outside);

Result<std::string> ReadFile(const std::string& path);

// Which file a path names, and which version of it: a replaced or rewritten file differs in one
// of these.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file a path names now (links followed).
Result<FileIdentity> StatIdentity(const std::string& path);

// A whole file with the identity of the very bytes read (one descriptor for both).
struct FileContent {
  std::string data;
  FileIdentity identity;
};
Result<FileContent> ReadFileWithIdentity(const std::string& path);

// A file being written beside its target under a unique name ("<target><suffix>-<16 hex digits>"),
// so readers of the target see the old content or the new, never part of one. Commit() renames it
// over the target; a file not committed is removed when the TempFile goes. Errors name the target,
// except a failed open, which names the temporary file.
class TempFile {
 public:
  // Opens the file with O_EXCL and `mode` (the umask applies, as for any new file).
  static Result<TempFile> Create(std::string target, std::string_view suffix, mode_t mode);

  TempFile(TempFile&& other) noexcept;
  ~TempFile();

  const std::string& Path() const { return path_; }
  const std::string& Target() const { return target_; }
  // For writers that take a descriptor; -1 once closed.
  int Fd() const { return fd_.Get(); }

  // Appends all of `data`.
  Status Write(std::string_view data);
  // Sets the mode exactly (no umask).
  Status SetMode(mode_t mode);
  // Flushes the content to the disk.
  Status Sync();
  // Closes the descriptor; Commit() does it when still open.
  Status Close();

  enum class SyncDir { kNo, kYes };
  // Renames the file over the target; with SyncDir::kYes also flushes the directory so the rename
  // itself survives a power cut.
  Status Commit(SyncDir sync_dir);

 private:
  TempFile(std::string target, std::string path, UniqueFd fd);

  std::string target_;
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Writes a temporary file beside `path`, fsyncs it, sets `mode` and renames it over `path`, so a
// crash leaves the old or the new content, never part of one.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Copies the bytes of `src` to a temporary file beside `dst` and renames it over `dst` (the mode is
// 0666 less the umask; nothing is flushed).
Status CopyFile(const std::string& src, const std::string& dst);

// Flushes a file's content to the disk.
Status SyncFile(const std::string& path);

// Starts writing a file's dirty pages back without waiting, so a later SyncFile has less to do.
void StartWriteback(const std::string& path);

// Flushes a directory, making renames and new entries in it durable; failures are ignored.
void SyncDirectory(const std::string& dir);
// Flushes `root` and every directory below it (links not followed); failures are ignored.
void SyncDirectoryTree(const std::string& root);

// Removes a file or a whole tree; a missing path and failures are ignored.
void RemoveAll(const std::string& path);

// The directory part of a path ("." for a bare name, "/" for a file in the root).
std::string ParentDir(const std::string& path);

// Whether a file name is one of the temporary names an interrupted atomic write or download
// leaves: "<name>.tmp-<16 hex digits>" or "<name>.part-<16 hex digits>".
bool IsTempLeftoverName(std::string_view name);
// Removes every such file under `dir` (recursively); gives how many went. Only for the start of
// the program, when no write can be in flight.
int RemoveTempLeftovers(const std::string& dir);

// Creates a directory and its missing parents with mode 0755 (like mkdir -p); each one it creates is
// flushed into its parent.
Status MakeDirs(const std::string& path);

bool PathExists(const std::string& path);
// Like PathExists, but a dangling symbolic link exists too (the link itself is not followed).
bool EntryExists(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

// The text of an errno value in the lower-case form used in our messages ("no such file or directory").
std::string ErrnoText(int err);
// "open resources/x: no such file or directory", with the errno kept as the code.
std::unexpected<Error> PathError(std::string_view op, std::string_view path, int err);

}  // namespace pexa
