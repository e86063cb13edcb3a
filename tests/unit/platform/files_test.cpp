/*
 * Tests the path helpers with tables of inputs and results, and the file helpers against a real
 * file system. Each file test works in its own TempWorkDir, so it can use short relative names and
 * compare error messages word for word. Listing the directory at the end shows that no temporary
 * file stayed behind, whether the write was committed, abandoned or failed.
 */
#include "platform/files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "file_limit.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace pexa {
namespace {

TEST(Paths, CleaningResolvesDotsAndRepeatedSlashesNeverAboveTheRoot) {
  // Pairs of input and cleaned path. A relative path keeps the ".." it cannot cancel: in "a/../.."
  // the first one removes a and the second stays. An absolute path drops them at the root. Names
  // such as "x.." and "..x" are ordinary.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},      {"a/b/../c", "a/c"},    {"a//b///c/", "a/b/c"},
      {"./a/./b", "a/b"}, {"..", ".."},    {"../../a", "../../a"}, {"a/../..", ".."},
      {"/..", "/"},       {"/../a", "/a"}, {"/a/b/../../..", "/"}, {"a/b/..", "a"},
      {"a/..", "."},      {"/", "/"},      {"x../y", "x../y"},     {"..x", "..x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(Paths, JoinedPathsAreCleanAndThoseThatClimbOutAreRefused) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
    bool within;
  };
  // `joined` is what JoinPath gives even where JoinWithin refuses. In "images/../../x" the first
  // ".." cancels images and the second cancels resources, which leaves "x", outside the base.
  const Case cases[] = {
      {"resources", "images/a.png", "resources/images/a.png", true},
      {"resources", "/etc/passwd", "resources/etc/passwd", true},  // absolute right-hand side stays inside
      {"resources", "../etc/passwd", "etc/passwd", false},
      {"resources", "images/../../x", "x", false},
      {"resources", "images/../a", "resources/a", true},
      {"resources", "..x", "resources/..x", true},
      {"resources", "x../y", "resources/x../y", true},
      {"resources", "", "resources", true},
      {"resources", "..", ".", false},
      {"/srv/kiosk", "../../root", "/root", false},
      {"resources/images", "//a//b", "resources/images/a/b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.joined);
    auto within = JoinWithin(c.a, c.b);
    EXPECT_EQ(within.has_value(), c.within);
    // A refused join has no value to compare, so the path is checked only when there is one.
    if (within) EXPECT_EQ(*within, c.joined);
  }
  EXPECT_EQ(JoinPath("a", "b", "../c", "d"), "a/c/d");
}

TEST(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporaries) {
  testing::TempWorkDir dir;
  ASSERT_TRUE(MakeDirs("x/y/z"));
  ASSERT_TRUE(IsDirectory("x/y/z"));
  EXPECT_EQ(testing::FileMode("x/y"), 0755u);
  ASSERT_TRUE(WriteFileAtomic("x/f.json", "one", 0600));
  EXPECT_EQ(testing::FileMode("x/f.json"), 0600u);
  ::chmod("x/f.json", 0666);
  // The mode was widened to 0666 just before, so the 0644 expected below must come from this call
  // and not from the replaced file.
  ASSERT_TRUE(WriteFileAtomic("x/f.json", "two", 0644));
  EXPECT_EQ(*ReadFile("x/f.json"), "two");
  EXPECT_EQ(testing::FileMode("x/f.json"), 0644u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator("x")) {
    (void)e;
    ++entries;
  }
  // A temporary file left by either write would raise this count.
  EXPECT_EQ(entries, 2);  // y and f.json
}

TEST(Files, ErrorsNameTheOperationAndPath) {
  testing::TempWorkDir dir;
  auto missing = ReadFile("nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open nope.json: no such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(WriteFileAtomic("no/such/dir/f", "x", 0644));
  ASSERT_TRUE(MakeDirs("d"));
  // On Linux a directory can be opened for reading and fails only at the read, so this covers a
  // later step than the missing file does.
  EXPECT_FALSE(ReadFile("d"));
}

// The one write-then-rename file: whatever happens before Commit, the target keeps its old bytes
// and nothing is left beside it.
TEST(TempFile, CommitReplacesTargetAndAbandonLeavesItAlone) {
  testing::TempWorkDir dir;
  testing::WriteTextFile("d/t", "old", 0600);
  {
    auto file = TempFile::Create("d/t", ".part", 0644);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->Path().starts_with("d/t.part-")) << file->Path();
    // Sixteen characters follow the dash, the same length of suffix that RemoveTempLeftovers is
    // tested with below.
    EXPECT_EQ(file->Path().size(), std::string("d/t.part-").size() + 16);
    ASSERT_TRUE(file->Write("ne"));
    ASSERT_TRUE(file->Write("w"));  // appends
    // The writes so far went to the temporary file, so the target still has its old text.
    EXPECT_EQ(testing::ReadTextFile("d/t"), "old");
    TempFile moved = std::move(*file);  // the moved-from object must not remove the file
    // A second temporary for the same target must get its own name, so two writers do not share a
    // file. It is never committed, and leaving the scope has to remove it.
    auto abandoned = TempFile::Create("d/t", ".part", 0644);
    ASSERT_TRUE(abandoned);
    EXPECT_NE(abandoned->Path(), moved.Path());
    ASSERT_TRUE(abandoned->Write("abandoned"));
    ASSERT_TRUE(moved.Commit(TempFile::SyncDir::kYes));
  }
  EXPECT_EQ(testing::ReadTextFile("d/t"), "new");
  // Only the target is left: the committed file was renamed onto it and the abandoned one removed.
  EXPECT_EQ(testing::Snapshot("d").Paths(), std::vector<std::string>{"t"});
}

TEST(TempFile, ModeIsCreateModeLessUmaskOrExactlySetMode) {
  testing::TempWorkDir dir;
  // A fixed umask makes the result predictable: 0666 less 022 is 0644. It is put back before the
  // first ASSERT, which could return early and leave it changed for later tests.
  mode_t old_mask = ::umask(022);
  auto created = TempFile::Create("a", ".tmp", 0666);
  auto set = TempFile::Create("b", ".tmp", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(created && set);
  // SetMode is not reduced by the umask, so this file ends as 0666 although it was created with
  // 0600.
  ASSERT_TRUE(set->SetMode(0666));
  ASSERT_TRUE(created->Commit(TempFile::SyncDir::kNo));
  ASSERT_TRUE(set->Commit(TempFile::SyncDir::kNo));
  EXPECT_EQ(testing::FileMode("a"), 0644u);
  EXPECT_EQ(testing::FileMode("b"), 0666u);
}

TEST(TempFile, FailuresNameTheStepAndTargetAndLeaveNothingBehind) {
  testing::TempWorkDir dir;
  auto missing = TempFile::Create("no/such/t", ".part", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("open no/such/t.part-")) << missing.error().message;
  EXPECT_TRUE(missing.error().message.ends_with(": no such file or directory")) << missing.error().message;
  EXPECT_EQ(missing.error().code, ENOENT);

  testing::WriteTextFile("busy/x", "keep");
  {
    // Creating succeeds because the temporary stands beside the directory "busy", not in it; only
    // the rename in Commit fails.
    auto file = TempFile::Create("busy", ".part", 0644);
    ASSERT_TRUE(file);
    auto st = file->Commit(TempFile::SyncDir::kYes);  // a file cannot replace a directory
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "rename busy: is a directory");
    EXPECT_EQ(st.error().code, EISDIR);
  }
  {
    auto file = TempFile::Create("big", ".part", 0644);
    ASSERT_TRUE(file);
    testing::FileSizeLimit limit(4);
    // Eight bytes against a limit of four, so the write fails. The message names the target "big",
    // not the temporary file.
    auto st = file->Write("too long");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write big: file too large");
  }
  // Neither the failed rename nor the failed write left a temporary, and the file in "busy" is
  // still there.
  EXPECT_EQ(testing::Snapshot(".").Paths(), (std::vector<std::string>{"busy/", "busy/x"}));
}

TEST(Files, CopyFileAndParentDir) {
  testing::TempWorkDir dir;
  std::string big(200000, 'x');  // more than one read buffer
  // One different byte beyond the first part shows up a block copied twice or in the wrong place,
  // which a run of equal bytes would hide.
  big[123456] = 'y';
  testing::WriteTextFile("src", big);
  testing::WriteTextFile("dst", "old");
  ASSERT_TRUE(CopyFile("src", "dst"));
  EXPECT_EQ(testing::ReadTextFile("dst"), big);
  auto missing = CopyFile("nope", "dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open nope: no such file or directory");
  EXPECT_EQ(CopyFile("src", "no/dir/dst").error().code, ENOENT);
  // The failed copies created nothing, neither a new target nor a temporary.
  EXPECT_EQ(testing::Snapshot(".").Paths(), (std::vector<std::string>{"dst", "src"}));

  // A bare name has the parent ".", and a file directly under the root has "/" rather than an
  // empty string.
  const std::pair<const char*, const char*> parents[] = {{"f", "."}, {"/f", "/"}, {"a/b/f", "a/b"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(ParentDir(path), parent) << path;
}

TEST(Files, CrashLeftoversOfTemporaryWritesAreRemoved) {
  testing::TempWorkDir dir;
  // Leftovers end in ".tmp-" or ".part-" and 16 lower-case hex digits, at different depths and
  // also below a hidden directory.
  const char* leftovers[] = {"resources/sync-state.json.tmp-0123456789abcdef",
                             "resources/images/products/mug.png.part-fedcba9876543210",
                             "resources/.staging/videos/a.mp4.part-00000000000000ff"};
  // Near misses that must stay: no suffix, a suffix that is not hex, upper-case digits, too few
  // digits, and a matching part that is not at the end of the name.
  const char* kept[] = {"resources/sync-state.json", "resources/notes.tmp-later", "resources/a.tmp-0123456789ABCDEF",
                        "resources/images/x.part-0123", "resources/images/.tmp-0123456789abcdef.png"};
  for (const char* p : leftovers) testing::WriteTextFile(p, "half");
  for (const char* p : kept) testing::WriteTextFile(p, "whole");
  // The result is the number of files removed, here the three leftovers.
  EXPECT_EQ(RemoveTempLeftovers("resources"), 3);
  for (const char* p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const char* p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  // A directory that does not exist counts as nothing to remove.
  EXPECT_EQ(RemoveTempLeftovers("no-such-dir"), 0);
}

}  // namespace
}  // namespace pexa
