/*
 * Requests /api/manifest from a local server and compares the reply with resources/manifest.json
 * in a temporary work directory. The first test covers what the route fills in and rewrites in the
 * reply while the file stays as it is. The second changes the file in several ways and expects the
 * very next reply to follow.
 */
#include "routes/manifest.h"

#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "local_server.h"
#include "platform/files.h"
#include "platform/json.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::WriteTextFile;

class ManifestRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupManifestRoutes(server_.Server());
    server_.Start();
  }
  testing::HttpReply Get(const std::string& path) {
    return testing::HttpCall("127.0.0.1", server_.Port(), "GET", path);
  }

  testing::TempWorkDir dir_;
  testing::LocalServer server_;
};

TEST_F(ManifestRoutesTest, ServesTheManifestWithAbsoluteImagePathsAndLeavesTheFileAlone) {
  auto missing = Get("/api/manifest");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"Failed to read manifest file"})");

  // The background and thumbnail paths gain a leading slash in the reply, but receiptLogo does
  // not. Fields left out here come back filled: missing ids as the all-zero UUID, configureRegion
  // as zeros.
  WriteTextFile("resources/manifest.json", R"({"version":"v1","name":"Demo","backgroundImage":"images/bg.png",
      "receiptLogo":"images/logo.png","categories":[],"products":[{"id":"33333333-3333-3333-3333-333333333333",
      "thumbnailImage":"images/thumbnails/t.png"}]})");
  auto ok = Get("/api/manifest");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.headers["content-type"].starts_with("application/json"));
  EXPECT_EQ(
      ok.body,
      R"({"version":"v1","id":"00000000-0000-0000-0000-000000000000","name":"Demo","backgroundImage":"/images/bg.png",)"
      R"("receiptLogo":"images/logo.png","categories":[],"products":[{"id":"33333333-3333-3333-3333-333333333333",)"
      R"("categoryId":"00000000-0000-0000-0000-000000000000","thumbnailImage":"/images/thumbnails/t.png",)"
      R"("configureRegion":{"x":0,"y":0,"width":0,"height":0}}]})");
  // The file itself is not changed.
  EXPECT_NE(testing::ReadTextFile("resources/manifest.json").find("\"images/bg.png\""), std::string::npos);

  // Valid JSON is not enough: an id that is no UUID fails the whole request.
  WriteTextFile("resources/manifest.json", R"({"id":"not-a-uuid"})");
  EXPECT_EQ(Get("/api/manifest").status, 500);
}

TEST_F(ManifestRoutesTest, ManifestRepliesFollowTheFileAtOnce) {
  // Replies are kept between requests: every way of changing the file must show at once, even
  // with the same size and the old modification time.
  auto version = [&] { return ParseJson(Get("/api/manifest").body).value_or(Json())["version"]; };
  WriteTextFile("resources/manifest.json", R"({"version":"v1"})");
  EXPECT_EQ(version(), "v1");
  EXPECT_EQ(version(), "v1");
  // Replaced by a rename, as the sync does.
  ASSERT_TRUE(WriteFileAtomic("resources/manifest.json", R"({"version":"v2"})", 0644));
  EXPECT_EQ(version(), "v2");
  // Rewritten in place with the modification time put back.
  struct stat before{};
  // Taken before the rewrite, so that the old times can be put back afterwards.
  ASSERT_EQ(::stat("resources/manifest.json", &before), 0);
  {
    // Mode r+ writes into the existing file without truncating it; v3 is as long as v2, so inode
    // and size stay the same.
    std::FILE* f = std::fopen("resources/manifest.json", "r+");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"version":"v3"})", f);
    std::fclose(f);
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  // With inode, size and modification time all as before, the status-change time still moves,
  // because utimensat itself updates it.
  ASSERT_EQ(::utimensat(AT_FDCWD, "resources/manifest.json", times, 0), 0);
  EXPECT_EQ(version(), "v3");
  // Removed, then back.
  std::filesystem::remove("resources/manifest.json");
  // The reply kept for v3 must not be served once the file is gone.
  EXPECT_EQ(Get("/api/manifest").status, 500);
  WriteTextFile("resources/manifest.json", R"({"version":"v4"})");
  EXPECT_EQ(version(), "v4");
}

}  // namespace
}  // namespace pexa
