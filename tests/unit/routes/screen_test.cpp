#include "routes/screen.h"

#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pexa {
namespace {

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
