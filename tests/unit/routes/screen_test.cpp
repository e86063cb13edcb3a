#include "routes/screen.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "services/screen.h"
#include "test_support.h"

namespace pexa {
namespace {

using namespace std::chrono_literals;

TEST(PageLivenessTest, SilenceCountsFromTheLastSignOfLifeElseFromTheStart) {
  auto start = PageLiveness::Clock::now();
  PageLiveness page(start);
  EXPECT_EQ(page.Silence(start + 31s), 31s);
  page.Alive(start + 40s);
  EXPECT_EQ(page.Silence(start + 42s), 2s);
  EXPECT_EQ(page.Silence(start + 39s), 0s);  // a clock read before the sign of life
}

// The launcher's view over HTTP; the frequent sign of life stays out of the access log while
// other requests are still logged.
TEST(ScreenRoutesTest, ThePageSaysItIsAliveWithoutFillingTheAccessLog) {
  HttpServer server(HttpServer::Options{.access_log = true});
  SetupScreenRoutes(server);
  ASSERT_TRUE(server.Bind("127.0.0.1:0"));
  std::thread serving([&server] { (void)server.Serve(); });
  ::testing::internal::CaptureStdout();
  auto get = testing::HttpCall("127.0.0.1", server.Port(), "GET", "/api/screen/alive");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"silentSeconds":0})");
  EXPECT_EQ(testing::HttpCall("127.0.0.1", server.Port(), "POST", "/api/screen/alive").status, 204);
  EXPECT_EQ(testing::HttpCall("127.0.0.1", server.Port(), "GET", "/api/screen/other").status, 404);
  std::string log = ::testing::internal::GetCapturedStdout();
  server.Stop();
  serving.join();
  EXPECT_EQ(log.find("/api/screen/alive"), std::string::npos) << log;
  EXPECT_NE(log.find("\"/api/screen/other\""), std::string::npos) << log;
}

}  // namespace
}  // namespace pexa
