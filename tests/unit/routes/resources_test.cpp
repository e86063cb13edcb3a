/*
 * Runs the resource routes on a local HTTP server over a small file tree and checks what they hand
 * out. The fixture writes the files, registers the routes and then starts the server, so the tests
 * only send GET requests and compare status, headers and body. They cover which paths can be
 * reached, content types with date validation, and byte ranges. The expected values depend on the
 * exact bytes and modification time set in the fixture.
 */
#include "routes/resources.h"

#include <utime.h>

#include <gtest/gtest.h>

#include "local_server.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::HttpCall;
using testing::WriteTextFile;

class ResourceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTextFile("resources/images/products/a.png", "\x89PNG\r\n\x1a\nproduct");
    WriteTextFile("resources/images/headers/noext", "\x89PNG\r\n\x1a\nheader");
    WriteTextFile("resources/videos/welcome.mp4", video_);
    // This file, the database, the staged image and outside.txt really exist, so a 404 or 403 for
    // them shows that the route refuses the path and not that the file is missing.
    WriteTextFile("resources/config.json", "{\"apiKey\":\"secret\"}");
    WriteTextFile("resources/orders.db", "db");
    WriteTextFile("resources/.staging/images/x.png", "staged");
    WriteTextFile("outside.txt", "outside");
    // A fixed modification time so validation can be tested exactly.
    struct utimbuf times{1700000000, 1700000000};
    ::utime("resources/videos/welcome.mp4", &times);
    SetupResourceRoutes(server_.Server());
    server_.Start();
  }
  testing::HttpReply Get(const std::string& path, const std::map<std::string, std::string>& headers = {}) {
    return HttpCall("127.0.0.1", server_.Port(), "GET", path, "", headers);
  }

  // Members are destroyed in reverse order, so the server goes away before the work directory
  // does.
  testing::TempWorkDir dir_;
  // The byte at offset i is 'a' + i % 26, so a slice from a wrong offset shows up unless it is off
  // by a multiple of 26. Offset 1000000, used in a range below, holds 'o' because 1000000 % 26 is
  // 14.
  std::string video_ = [] {
    std::string v;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) v.push_back(static_cast<char>('a' + i % 26));
    return v;
  }();
  testing::LocalServer server_;
};

// A ".." that stays below the root is resolved first: products/../products/a.png is served, and
// /resources/images/../config.json becomes resources/config.json and gives 404. A path that still
// holds two dots after that gives 403, even with a harmless name such as x../y.png.
TEST_F(ResourceRoutesTest, OnlyContentFilesAreServedAndClimbingOutIsForbidden) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
  };
  const Case cases[] = {
      {"/images/products/a.png", 200, "\x89PNG\r\n\x1a\nproduct"},
      {"/resources/images/products/a.png", 200, "\x89PNG\r\n\x1a\nproduct"},
      {"/resources/videos/welcome.mp4", 200, nullptr},
      {"/images//products/./a.png", 200, "\x89PNG\r\n\x1a\nproduct"},
      {"/images/products/../products/a.png", 200, "\x89PNG\r\n\x1a\nproduct"},
      // Outside the content directories, missing, or a directory: 404, no body.
      {"/resources/config.json", 404, ""},
      {"/resources/orders.db", 404, ""},
      {"/resources/", 404, ""},
      {"/resources/.staging/images/x.png", 404, ""},
      {"/resources/images/../config.json", 404, ""},
      {"/resources/images", 404, ""},
      {"/resources/images/products", 404, ""},
      {"/images/", 404, ""},
      {"/images/products/", 404, ""},
      {"/images/products/none.png", 404, ""},
      {"/resources/imagesx/a.png", 404, ""},
      // Climbing out, also encoded, and the names that only look like it: 403, no body.
      {"/images/..", 403, ""},
      {"/images/../../outside.txt", 403, ""},
      {"/images/%2e%2e/%2e%2e/outside.txt", 403, ""},
      {"/images/..%2f..%2foutside.txt", 403, ""},
      {"/resources/..", 403, ""},
      {"/resources/../outside.txt", 403, ""},
      {"/resources/%2E%2E/outside.txt", 403, ""},
      {"/images/..x/a.png", 403, ""},
      {"/images/x../y.png", 403, ""},
      {"/resources/images/x../y.png", 403, ""},
      {"/images/../../../../../etc/passwd", 403, ""},
      // An absolute-looking rest stays below the root.
      {"/images//etc/passwd", 404, ""},
      {"/resources//etc/passwd", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ResourceRoutesTest, ContentTypesAndValidation) {
  auto png = Get("/images/products/a.png");
  EXPECT_EQ(png.headers["content-type"], "image/png");
  // The name has no extension, so the type has to come from the PNG signature at the start of the
  // content.
  EXPECT_EQ(Get("/images/headers/noext").headers["content-type"], "image/png");  // sniffed
  auto video = Get("/resources/videos/welcome.mp4");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.headers["content-type"], "video/mp4");
  EXPECT_EQ(video.headers["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(video.headers["accept-ranges"], "bytes");
  EXPECT_EQ(video.body, video_);

  struct Case {
    const char* since;
    int status;
  };
  // The file counts as unchanged when the given date is equal to or later than its own, so one
  // second earlier already gives 200. A date that can't be parsed gives 200 too, not an error.
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"not a date", 200},
  };
  for (const auto& c : cases) {
    auto r = Get("/resources/videos/welcome.mp4", {{"If-Modified-Since", c.since}});
    EXPECT_EQ(r.status, c.status) << c.since;
    if (c.status == 304) EXPECT_EQ(r.body, "");
  }
}

TEST_F(ResourceRoutesTest, ByteRangesOnALargeFile) {
  const long long size = static_cast<long long>(video_.size());
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The file has 3145728 bytes, so its last offset is 3145727 and bytes=-10 means 3145718-3145727.
  // An open end becomes the last offset, and a start equal to the size is already out of range.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/" + std::to_string(size), video_.substr(0, 100)},
      {"bytes=1000000-", 206, "bytes 1000000-" + std::to_string(size - 1) + "/" + std::to_string(size),
       video_.substr(1000000)},
      {"bytes=-10", 206,
       "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + "/" + std::to_string(size),
       video_.substr(size - 10)},
      // An end past the file is clamped.
      {"bytes=" + std::to_string(size - 5) + "-99999999", 206,
       "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + std::to_string(size),
       video_.substr(size - 5)},
      // A start past the end: 416.
      {"bytes=" + std::to_string(size) + "-", 416, "bytes */" + std::to_string(size), ""},
      {"bytes=99999999-100000000", 416, "bytes */" + std::to_string(size), ""},
      // A malformed header: 416 with the size too.
      {"bytes=5-1", 416, "bytes */" + std::to_string(size), ""},
      {"items=0-1", 416, "bytes */" + std::to_string(size), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get("/resources/videos/welcome.mp4", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-range"], c.content_range);
    EXPECT_EQ(r.body, c.body);
  }

  // Several ranges: one multipart reply.
  auto multi = Get("/images/products/a.png", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  ASSERT_TRUE(multi.headers["content-type"].starts_with("multipart/byteranges; boundary="));
  // The server picks the boundary, so it is read back from the header before the body can be
  // compared byte for byte. The assertion above keeps substr from running on a header with another
  // form.
  std::string boundary = multi.headers["content-type"].substr(std::string("multipart/byteranges; boundary=").size());
  // The image has 15 bytes, the 8-byte signature and "product". Offsets 0-1 are \x89 and P, and
  // offsets 4-5 are the \r\n inside the signature, so the second part's content is itself a line
  // break.
  EXPECT_EQ(multi.body, "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 0-1/15\r\nContent-Type: image/png\r\n\r\n\x89P" + "\r\n--" +
                            boundary + "\r\nContent-Range: bytes 4-5/15\r\nContent-Type: image/png\r\n\r\n\r\n" +
                            "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(multi.headers["content-length"], std::to_string(multi.body.size()));

  // If-Range with another date: the whole file.
  auto changed =
      Get("/resources/videos/welcome.mp4", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body.size(), video_.size());
  auto same =
      Get("/resources/videos/welcome.mp4", {{"Range", "bytes=0-9"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, video_.substr(0, 10));
}

}  // namespace
}  // namespace pexa
