/*
 * Drives the two print status routes over real HTTP, first with no service stored and then with
 * one. The routes are registered once, before any service exists, so the second half also shows
 * that the handlers look the service up in the shared Services at each request.
 */
#include "routes/print_status.h"

#include <gtest/gtest.h>

#include "local_server.h"
#include "platform/files.h"
#include "services/print_status_upload.h"
#include "test_support.h"

namespace pexa {
namespace {

TEST(PrintStatusRoutes, AnswerWithoutAServiceAndFlushWithIt) {
  testing::TempWorkDir dir;
  ASSERT_TRUE(MakeDirs("resources"));
  Services services;
  testing::LocalServer server;
  SetupPrintStatusRoutes(server.Server(), services);
  server.Start();
  // Returns the status with the parsed body, or JSON null when the body does not parse, so a
  // malformed reply fails the comparison instead of crashing the test.
  auto call = [&](const char* method, const char* path) {
    auto r = testing::HttpCall("127.0.0.1", server.Port(), method, path, "");
    return std::pair{r.status, ParseJson(r.body).value_or(Json())};
  };
  EXPECT_EQ(call("POST", "/api/print-status/flush"),
            (std::pair{503, Json{{"error", "Print status service not configured"}}}));
  EXPECT_EQ(call("GET", "/api/print-status/queue"),
            (std::pair{503, Json{{"error", "Print status service not configured"}}}));

  // Without a key a flush sends nothing and the queue keeps its reports.
  services.print_status.store(
      std::make_shared<PrintStatusUploadService>(SyncConfig{"http://127.0.0.1:1", "", ""}, kPrintStatusQueuePath));
  ::testing::internal::CaptureStdout();
  services.print_status.load()->QueuePrintStatus(1, 1);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(call("POST", "/api/print-status/flush"),
            (std::pair{200, Json{{"success", true}, {"sent", 0}, {"failed", 0}}}));
  // One report was queued and none sent, so the count must still be 1.
  EXPECT_EQ(call("GET", "/api/print-status/queue"), (std::pair{200, Json{{"pending", 1}}}));
}

}  // namespace
}  // namespace pexa
