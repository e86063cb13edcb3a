/*
 * Drives the display routes over HTTP while the fake xrandr and xinput both exit with status 1. A
 * valid rotation still succeeds in that state: it is written to kRotationFile and reported by the
 * next query. The steps build on each other, as the later checks expect the rotation saved by the
 * first request.
 */
#include "routes/display.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "local_server.h"
#include "services/display.h"
#include "test_support.h"

namespace pexa {
namespace {

// The display routes with no X server to ask (xrandr fails as it does without a display).
class DisplayRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddOutput("xrandr", "", 1);
    tools_.AddOutput("xinput", "", 1);
    SetupDisplayRoutes(server_.Server());
    server_.Start();
  }
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), method, path, body, {{"Content-Type", "application/json"}});
    return {r.status, r.body};
  }

  // Members are destroyed in reverse order, so the server goes before the fake tools and the work
  // directory.
  testing::TempWorkDir dir_;
  testing::FakeTools tools_;
  testing::LocalServer server_;
};

TEST_F(DisplayRoutesTest, QueryAndRotateWithoutADisplay) {
  using Reply = std::pair<int, std::string>;
  EXPECT_EQ(Call("GET", "/api/display/rotation"), (Reply{200, R"({"name":"unknown","currentRotation":"normal"})"}));
  EXPECT_EQ(Call("POST", "/api/display/rotate", R"({"rotation": "inverted"})"),
            (Reply{200, R"({"rotation":"inverted","success":true})"}));
  EXPECT_EQ(testing::ReadTextFile(kRotationFile), "inverted\n");
  EXPECT_EQ(Call("GET", "/api/display/rotation"), (Reply{200, R"({"name":"unknown","currentRotation":"inverted"})"}));

  // A readable body with an unknown rotation gives 500; a body that cannot be decoded or lacks a
  // rotation gives 400.
  EXPECT_EQ(Call("POST", "/api/display/rotate", R"({"rotation": "upside-down"})"),
            (Reply{500, R"x({"error":"invalid rotation: upside-down (must be normal, left, right, or inverted)"})x"}));
  for (const char* bad : {"{}", "", "[1]", R"({"rotation": ""})", R"({"rotation": 90})"}) {
    auto [status, body] = Call("POST", "/api/display/rotate", bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_NE(body.find(R"({"error":"Invalid request body: )"), std::string::npos) << body;
  }
  // None of the refused requests may overwrite the saved rotation.
  EXPECT_EQ(testing::ReadTextFile(kRotationFile), "inverted\n");
  EXPECT_TRUE(tools_.Calls("xinput").empty());
}

}  // namespace
}  // namespace pexa
