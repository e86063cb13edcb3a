#include "platform/files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pexa {
namespace {

TEST(Paths, CleanPathTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},           {"a/b/../c", "a/c"},   {"a//b///c/", "a/b/c"},
      {"./a/./b", "a/b"},  {"..", ".."},         {"../../a", "../../a"}, {"a/../..", ".."},
      {"/..", "/"},        {"/../a", "/a"},      {"/a/b/../../..", "/"}, {"a/b/..", "a"},
      {"a/..", "."},       {"/", "/"},           {"x../y", "x../y"},     {"..x", "..x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(Paths, JoinPathTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
    bool within;
  };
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
  ASSERT_TRUE(WriteFileAtomic("x/f.json", "two", 0644));
  EXPECT_EQ(*ReadFile("x/f.json"), "two");
  EXPECT_EQ(testing::FileMode("x/f.json"), 0644u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator("x")) {
    (void)e;
    ++entries;
  }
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
  EXPECT_FALSE(ReadFile("d"));
}

TEST(Files, CrashLeftoversOfTemporaryWritesAreRemoved) {
  testing::TempWorkDir dir;
  const char* leftovers[] = {"resources/sync-state.json.tmp-0123456789abcdef",
                             "resources/images/products/mug.png.part-fedcba9876543210",
                             "resources/.staging/videos/a.mp4.part-00000000000000ff"};
  const char* kept[] = {"resources/sync-state.json", "resources/notes.tmp-later", "resources/a.tmp-0123456789ABCDEF",
                        "resources/images/x.part-0123", "resources/images/.tmp-0123456789abcdef.png"};
  for (const char* p : leftovers) testing::WriteTextFile(p, "half");
  for (const char* p : kept) testing::WriteTextFile(p, "whole");
  EXPECT_EQ(RemoveTempLeftovers("resources"), 3);
  for (const char* p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const char* p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(RemoveTempLeftovers("no-such-dir"), 0);
}

}  // namespace
}  // namespace pexa
