#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/error.h"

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

// Writes a temporary file beside `path`, fsyncs it, sets `mode` and renames it over `path`, so a
// crash leaves the old or the new content, never part of one.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Whether a file name is one of the temporary names an interrupted atomic write or download
// leaves: "<name>.tmp-<16 hex digits>" or "<name>.part-<16 hex digits>".
bool IsTempLeftoverName(std::string_view name);
// Removes every such file under `dir` (recursively); gives how many went. Only for the start of
// the program, when no write can be in flight.
int RemoveTempLeftovers(const std::string& dir);

// Creates a directory and its missing parents with mode 0755 (like mkdir -p).
Status MakeDirs(const std::string& path);

bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

// The text of an errno value in the lower-case form used in our messages ("no such file or directory").
std::string ErrnoText(int err);
// "open resources/x: no such file or directory", with the errno kept as the code.
std::unexpected<Error> PathError(std::string_view op, std::string_view path, int err);

}  // namespace pexa
