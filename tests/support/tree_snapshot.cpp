/*
 * Records a directory tree as a sorted map from relative path to type, mode, size, content hash
 * and inode, and compares such maps. Snapshot() looks at entries with lstat, so a link is recorded
 * as itself. TreeDiff() turns two snapshots into text, and SameTree() and SameInodes() succeed
 * when that text is empty. SameContent() is the shared test of equality and leaves inodes out.
 */
#include "tree_snapshot.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <sys/stat.h>

namespace pexa::testing {

namespace fs = std::filesystem;

namespace {

// FNV-1a over the file: enough to tell contents apart in a test.
std::string HashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "snapshot: cannot read " << path << ": " << std::strerror(errno);
    return "";
  }
  std::uint64_t h = 1469598103934665603ull;
  char buf[1 << 14];
  // The last, short read sets the fail state but still has bytes in gcount. A file of 20000 bytes
  // is read as 16384, then 3616, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // Without the cast a byte above 0x7f could be sign-extended and change the upper bits of the
      // hash too.
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ull;
    }
  }
  return fmt::format("{:016x}", h);
}

std::string Describe(const TreeEntry& e) {
  const char* type = e.type == 'f' ? "file" : e.type == 'd' ? "directory" : e.type == 'l' ? "link" : "other";
  std::string out = fmt::format("{} {:04o}", type, e.mode);
  if (e.type == 'f') out += fmt::format(", {} bytes, hash {}", e.size, e.hash);
  if (e.type == 'l') out += " -> " + e.hash;
  return out;
}

bool SameContent(const TreeEntry& a, const TreeEntry& b) {
  return a.type == b.type && a.mode == b.mode && a.size == b.size && a.hash == b.hash;
}

}  // namespace

bool TreeSnapshot::operator==(const TreeSnapshot& other) const {
  if (entries.size() != other.entries.size()) return false;
  // Both maps are sorted and of equal size, so walking them in step pairs equal paths and b cannot
  // run past its end.
  for (auto a = entries.begin(), b = other.entries.begin(); a != entries.end(); ++a, ++b) {
    if (a->first != b->first || !SameContent(a->second, b->second)) return false;
  }
  return true;
}

std::vector<std::string> TreeSnapshot::Paths() const {
  std::vector<std::string> out;
  for (const auto& [path, entry] : entries) out.push_back(path);
  return out;
}

TreeSnapshot TreeSnapshot::Without(std::initializer_list<std::string_view> prefixes) const {
  TreeSnapshot out;
  for (const auto& [path, entry] : entries) {
    bool drop = false;
    // A plain text prefix: ".staging/" drops that directory's own entry and all below it, but
    // keeps ".staging-old/".
    for (auto prefix : prefixes) drop = drop || path.starts_with(prefix);
    if (!drop) out.entries.emplace(path, entry);
  }
  return out;
}

TreeSnapshot Snapshot(const std::string& dir_text) {
  TreeSnapshot out;
  // Trailing slashes are cut so that "d/" is treated as "d"; a lone "/" stays.
  std::string dir = dir_text;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // Errors of the walk go to ec instead of being thrown; one that ends the loop is reported after
  // it.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "snapshot: lstat " << path << ": " << std::strerror(errno);
      // An entry that vanished during the walk, for example, fails the test but does not stop the
      // snapshot.
      continue;
    }
    TreeEntry e;
    e.mode = st.st_mode & 07777;
    e.inode = st.st_ino;
    // Lexically: fs::relative would follow a link to its target.
    std::string rel = it->path().lexically_relative(dir).string();
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.size = static_cast<std::uintmax_t>(st.st_size);
      e.hash = HashFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      // The slash gives a directory another key than a file of the same name, so a file turned
      // into a directory shows as "- a" and "+ a/".
      rel += "/";
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.hash = fs::read_symlink(it->path(), ec).string();
    } else {
      e.type = 'o';
    }
    out.entries.emplace(std::move(rel), std::move(e));
  }
  if (ec) ADD_FAILURE() << "snapshot of " << dir << ": " << ec.message();
  return out;
}

std::string TreeDiff(const TreeSnapshot& before, const TreeSnapshot& after, bool inodes) {
  std::string out;
  for (const auto& [path, was] : before.entries) {
    auto it = after.entries.find(path);
    if (it == after.entries.end()) {
      out += "- " + path + " (" + Describe(was) + ")\n";
      continue;
    }
    const TreeEntry& now = it->second;
    if (!SameContent(was, now)) {
      // Reported before any inode check, so a path gets one line even if its inode changed as
      // well.
      out += "~ " + path + ": " + Describe(was) + " -> " + Describe(now) + "\n";
    } else if (inodes && was.inode != now.inode) {
      out += fmt::format("~ {}: replaced (inode {} -> {})\n", path, was.inode, now.inode);
    }
  }
  // The first loop saw only paths that existed before, so new ones need this second pass and come
  // last in the text.
  for (const auto& [path, now] : after.entries) {
    if (!before.entries.contains(path)) out += "+ " + path + " (" + Describe(now) + ")\n";
  }
  return out;
}

::testing::AssertionResult SameTree(const TreeSnapshot& actual, const TreeSnapshot& expected) {
  // The expected tree is passed as `before`, so "+" marks a path found only in the actual one.
  std::string diff = TreeDiff(expected, actual);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the tree differs from the expected one (- gone, + new, ~ changed):\n"
                                       << diff;
}

::testing::AssertionResult SameInodes(const TreeSnapshot& actual, const TreeSnapshot& expected) {
  std::string diff = TreeDiff(expected, actual, /*inodes=*/true);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the tree was changed or replaced (- gone, + new, ~ changed):\n" << diff;
}

// GoogleTest finds this by argument type and prints a snapshot in failure messages as a readable
// list.
void PrintTo(const TreeSnapshot& tree, std::ostream* os) {
  *os << "{";
  for (const auto& [path, entry] : tree.entries) *os << "\n  " << path << ": " << Describe(entry);
  *os << (tree.entries.empty() ? "}" : "\n}");
}

}  // namespace pexa::testing
