/*
 * Checks the directory snapshots that tests use to prove what changed on disk. One small tree is
 * captured, then changed step by step and compared with the first capture by content, by inode and
 * as a readable difference.
 */
#include "tree_snapshot.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;

TEST(TreeSnapshotTest, SeesContentModeTypeAndReplacementAndSaysWhatDiffers) {
  TempWorkDir dir;
  WriteTextFile("t/a.txt", "one");
  WriteTextFile("t/sub/b.txt", "two", 0600);
  fs::create_symlink("a.txt", "t/link");
  const auto before = Snapshot("t");
  EXPECT_EQ(before.Paths(), (std::vector<std::string>{"a.txt", "link", "sub/", "sub/b.txt"}));
  EXPECT_EQ(before.Entry("sub/b.txt").mode, 0600u);
  EXPECT_EQ(before.Entry("link").type, 'l');
  EXPECT_TRUE(Snapshot("missing").Empty());

  // The same bytes written anew: the same tree, but not the same inodes.
  WriteTextFile("t/a.tmp", "one");
  // The rename puts a new inode under the old name, which only the inode comparison may notice.
  fs::rename("t/a.tmp", "t/a.txt");
  EXPECT_EQ(Snapshot("t"), before);
  EXPECT_TRUE(SameTree(Snapshot("t"), before));
  auto replaced = SameInodes(Snapshot("t"), before);
  EXPECT_FALSE(replaced);
  EXPECT_NE(std::string(replaced.message()).find("~ a.txt: replaced"), std::string::npos) << replaced.message();

  // The new text is also three bytes long, so the hash alone gives the change away.
  WriteTextFile("t/a.txt", "ONE");
  ::chmod("t/sub/b.txt", 0644);
  fs::remove("t/link");
  WriteTextFile("t/new.txt", "");
  // Lines are sorted by path, with ~ for changed, - for removed and + for added entries.
  EXPECT_EQ(TreeDiff(before, Snapshot("t")),
            "~ a.txt: file 0644, 3 bytes, hash " + before.Entry("a.txt").hash + " -> file 0644, 3 bytes, hash " +
                Snapshot("t").Entry("a.txt").hash + "\n" +
                "- link (link 0777 -> a.txt)\n"
                "~ sub/b.txt: file 0600, 3 bytes, hash " +
                before.Entry("sub/b.txt").hash + " -> file 0644, 3 bytes, hash " + before.Entry("sub/b.txt").hash +
                "\n" + "+ new.txt (file 0644, 0 bytes, hash " + Snapshot("t").Entry("new.txt").hash + ")\n");
  // The filters work as prefixes: "sub/" drops the directory and its file, "new" drops new.txt.
  EXPECT_EQ(Snapshot("t").Without({"sub/", "new"}).Paths(), (std::vector<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace pexa::testing
