#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace pexa::testing {

// One entry of a directory tree as it stood when the snapshot was taken.
struct TreeEntry {
  char type = 'f';          // f regular file, d directory, l symbolic link, o anything else
  mode_t mode = 0;          // permission bits
  std::uintmax_t size = 0;  // regular files only
  std::string hash;         // regular files: a hash of the content; links: the target
  ino_t inode = 0;
};

// Every entry below a directory by relative path (directories end in "/"). Two snapshots are equal
// when they hold the same paths with the same type, mode, size and content; inodes do not count, so
// a file rewritten with the same bytes is the same tree. SameInodes tells files left alone apart.
class TreeSnapshot {
 public:
  std::map<std::string, TreeEntry> entries;

  bool operator==(const TreeSnapshot& other) const;
  bool Empty() const { return entries.empty(); }
  size_t Size() const { return entries.size(); }
  bool Contains(const std::string& path) const { return entries.contains(path); }
  const TreeEntry& Entry(const std::string& path) const { return entries.at(path); }
  std::vector<std::string> Paths() const;
  // The same without the entries under these prefixes, such as ".staging/".
  TreeSnapshot Without(std::initializer_list<std::string_view> prefixes) const;
};

// The tree below `dir`; empty when there is no such directory. An unreadable entry is a test failure.
TreeSnapshot Snapshot(const std::string& dir);

// What changed from `before` to `after`, a line per path: "+ path", "- path" or "~ path: what".
// Empty when the trees are equal; with `inodes`, a changed inode counts too.
std::string TreeDiff(const TreeSnapshot& before, const TreeSnapshot& after, bool inodes = false);

// EXPECT_TRUE(SameTree(now, before)) fails with the difference rather than two whole listings.
::testing::AssertionResult SameTree(const TreeSnapshot& actual, const TreeSnapshot& expected);
// The same, and every entry kept its inode (nothing was replaced).
::testing::AssertionResult SameInodes(const TreeSnapshot& actual, const TreeSnapshot& expected);

void PrintTo(const TreeSnapshot& tree, std::ostream* os);

}  // namespace pexa::testing
