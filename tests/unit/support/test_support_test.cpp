/*
 * Checks that a temporary work directory is the current one while it lives, and that its end
 * restores the former directory and removes the whole tree.
 */
#include "test_support.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, WorkDirComesBackAndTheDirectoryGoes) {
  char* start = ::getcwd(nullptr, 0);
  std::string path;
  {
    TempWorkDir dir;
    path = dir.Path();
    EXPECT_EQ(fs::current_path(), fs::path(path));
    // Nested content means that the removal has to be recursive.
    WriteTextFile("deep/er/file", "x");
  }
  EXPECT_EQ(fs::current_path(), fs::path(start));
  EXPECT_FALSE(fs::exists(path));
  std::free(start);
}

}  // namespace
}  // namespace pexa::testing
