/*
 * Tests the factory reset from the request to the end of the process. A callback given to the
 * route stands in for the exit and records when and with what status it ran, so the fixture can
 * survive a successful reset. The later tests save a configuration pointing at the admin
 * simulator, put orders and print reports in place, and check what is sent before the kiosk
 * deregisters. Captured standard output serves as the record of the reset's steps. A failed reset
 * must leave both the services and the process running.
 */
#include "routes/reset.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "local_server.h"
#include "no_threads.h"
#include "services/config.h"
#include "services/print_status_upload.h"
#include "services/registration.h"
#include "services/sync.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::AdminSim;

class ResetRouteTest : public ::testing::Test {
 protected:
  // Both services are stored so that the tests can see whether a reset clears them. The exit delay
  // of 300 ms is long enough to observe the reply first and short enough to wait out.
  void SetUp() override {
    services_.sync.store(NewSyncService(SyncConfig{"http://127.0.0.1:1", "k", "s"}));
    services_.registration.store(NewRegistrationService("http://127.0.0.1:1"));
    SetupResetRoutes(
        server_.Server(), services_,
        [this](int status) {
          exit_status_ = status;
          exited_at_ = std::chrono::steady_clock::now();
          // Set last: exited_at_ is not atomic, and a test may read it only after seeing exited_
          // true, which makes the earlier writes visible to it.
          exited_ = true;
        },
        std::chrono::milliseconds(300));
    server_.Start();
  }
  // A successful reset's exit timer runs on after the reply; it must fire before the fixture goes.
  void TearDown() override {
    if (reset_ok_)
      testing::Eventually([&] { return exited_.load(); }, std::chrono::seconds(3), std::chrono::milliseconds(10));
  }
  // Sends the reset and notes whether it succeeded, since only then does TearDown have an exit to
  // wait for.
  testing::HttpReply Reset() {
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), "POST", "/api/reset");
    reset_ok_ = r.status == 200;
    return r;
  }

  testing::TempWorkDir dir_;
  Services services_;
  testing::LocalServer server_;
  bool reset_ok_ = false;
  std::atomic<bool> exited_{false};
  std::atomic<int> exit_status_{-1};
  std::chrono::steady_clock::time_point exited_at_;
};

TEST_F(ResetRouteTest, SuccessEmptiesTheReferencesRepliesAndEndsTheProcessAfterTheDelay) {
  testing::WriteTextFile("resources/manifest.json", "{}");
  ::testing::internal::CaptureStdout();
  // Taken before the request, so the time up to the exit covers the whole delay and the 300 ms
  // lower bound holds however long the request takes.
  auto sent = std::chrono::steady_clock::now();
  auto r = Reset();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Factory reset complete. The application will restart shortly.","success":true})");
  EXPECT_FALSE(services_.sync.load());
  EXPECT_FALSE(services_.registration.load());
  EXPECT_FALSE(exited_);  // the reply comes first
  EXPECT_TRUE(fs::is_empty("resources"));
  ASSERT_TRUE(
      testing::Eventually([&] { return exited_.load(); }, std::chrono::seconds(2), std::chrono::milliseconds(10)));
  EXPECT_EQ(exit_status_, 0);
  EXPECT_GE(exited_at_ - sent, std::chrono::milliseconds(300));
}

// Ending the process needs no new thread: a system out of threads still gets the reply and the exit.
TEST(ResetRouteWithoutThreads, StillRepliesAndEnds) {
  testing::TempWorkDir dir;
  testing::WriteTextFile("resources/manifest.json", "{}");
  // The result tells the outcomes apart: 40 for an exit with status 0, 41 for an exit with another
  // status, 1 for a reply without an exit, and 2 for a wrong reply.
  int rc = testing::RunWithoutNewThreads([] {
    Services services;
    HttpServer server(HttpServer::Options{.access_log = false});
    SetupResetRoutes(
        server, services, [](int status) { ::_exit(status == 0 ? 40 : 41); }, std::chrono::milliseconds(10));
    int replied = 0;
    {
      // The request is handed straight to Dispatch, so no listening server and none of its threads
      // are needed. The inner block ends the response's life before the return, and the exit must
      // have happened by then.
      RawRequest req;
      req.method = "POST";
      req.path = "/api/reset";
      req.remote_addr = "127.0.0.1";
      HttpResponse res;
      ::testing::internal::CaptureStdout();
      server.Dispatch(req, res);
      ::testing::internal::GetCapturedStdout();
      replied = res.status;
    }  // the reply is done with here
    return replied == 200 ? 1 : 2;  // the process should have ended by now
  });
  EXPECT_EQ(rc, 40);
  EXPECT_TRUE(fs::is_empty("resources"));
}

TEST_F(ResetRouteTest, FailureRepliesAndKeepsRunning) {
  testing::WriteTextFile("resources", "a file where the directory belongs");
  ::testing::internal::CaptureStdout();
  auto r = Reset();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 500);
  auto body = *ParseJson(r.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with(
      "Failed to perform factory reset: failed to read resources directory: "))
      << body;
  // A failed reset keeps both references, so the kiosk can go on working.
  EXPECT_TRUE(services_.sync.load());
  EXPECT_TRUE(services_.registration.load());
  // Waits past the 300 ms delay, so an exit scheduled by mistake would have fired.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(exited_);
}

// The reset saves what it can while the key still works: the pending orders and the queued print
// reports go out before the deregistration, with the configuration's key and base URL.
TEST_F(ResetRouteTest, PendingOrdersAndPrintReportsAreSentBeforeDeregistering) {
  AdminSim sim(AdminSim::InProcess());
  // Deliberately a different address from the one in the configuration: the simulator sees
  // requests only if the saved base URL is used.
  testing::ScopedEnv env("PEXA_ADMIN_URL", "http://127.0.0.1:1");
  ASSERT_TRUE(SaveConfig(KioskConfig{.APIKey = sim.ApiKey(), .SiteID = "s", .BaseURL = sim.BaseUrl()}));
  auto store = services_.orders.load();
  ASSERT_TRUE(store->CreateOrder("p1", std::vector<std::string>{"Anna"}, "Anna"));
  ASSERT_TRUE(store->CreateOrder("p2", std::nullopt, ""));
  // The report outlives this temporary service, and the reset sends it although the fixture stores
  // no print status service. The key "unused" must not show up in the request headers checked
  // below.
  NewPrintStatusUploadService("http://127.0.0.1:1", "unused")->QueuePrintStatus(4, 17);
  ::testing::internal::CaptureStdout();
  auto r = Reset();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  Json requests = sim.Requests();
  // Three requests in a fixed order: orders, the report, then the deregistration. Both orders
  // travel in the first one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["route"], "orders");
  EXPECT_EQ(requests[0]["headers"]["X-API-Key"], sim.ApiKey());
  EXPECT_EQ(requests[1]["route"], "print-status");
  EXPECT_EQ(requests[1]["headers"]["X-API-Key"], sim.ApiKey());
  EXPECT_EQ(requests[2]["route"], "deregister");
  EXPECT_EQ(sim.HeldOrderIds(1), (std::set<std::int64_t>{1, 2}));
  Json reports = sim.PrintStatuses();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kioskOrderId"], 17);
  // Matching the three lines as one string also proves their order and that nothing is logged
  // between them.
  EXPECT_NE(out.find("Factory reset: uploaded 2 orders (0 duplicates)\n"
                     "Factory reset: sent 1 print reports, 0 failed (continuing with reset)\n"
                     "Successfully deregistered from PexaAdmin\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty("resources"));
}

// However slow the admin service, the save before deregistering ends by its deadline instead of
// holding the reply for the upload's time-out and then each report's.
TEST_F(ResetRouteTest, ASlowAdminServiceHoldsTheResetOnlyBriefly) {
  AdminSim sim(AdminSim::InProcess());
  // Each delayed request would take 10 s: one order upload and two reports make the 30 s mentioned
  // below. The deregistration is not delayed and must still succeed.
  sim.AddFault({.route = "orders", .delay_ms = 10000});
  sim.AddFault({.route = "print-status", .delay_ms = 10000});
  ASSERT_TRUE(SaveConfig(KioskConfig{.APIKey = sim.ApiKey(), .SiteID = "s", .BaseURL = sim.BaseUrl()}));
  ASSERT_TRUE(services_.orders.load()->CreateOrder("p1", std::nullopt, ""));
  auto reports = NewPrintStatusUploadService("http://127.0.0.1:1", "unused");
  reports->QueuePrintStatus(4, 17);
  reports->QueuePrintStatus(4, 18);
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  auto r = Reset();
  auto took = std::chrono::steady_clock::now() - start;
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  // The limit of 15 s lies well below 30 s, yet leaves room for the deadline and the
  // deregistration on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(15)) << out;  // unbounded, it takes 30 s here
  EXPECT_NE(out.find("Factory reset: order upload failed (continuing with reset): "), std::string::npos) << out;
  EXPECT_NE(out.find("Successfully deregistered from PexaAdmin"), std::string::npos) << out;
}

TEST_F(ResetRouteTest, AFailedLastUploadIsLoggedAndTheResetGoesOn) {
  AdminSim sim(AdminSim::InProcess());
  // The simulator answers the upload at once with an error, so this covers a refusal rather than a
  // time-out.
  sim.AddFault({.route = "orders", .status = 503});
  ASSERT_TRUE(SaveConfig(KioskConfig{.APIKey = sim.ApiKey(), .SiteID = "s", .BaseURL = sim.BaseUrl()}));
  ASSERT_TRUE(services_.orders.load()->CreateOrder("p1", std::nullopt, ""));
  ::testing::internal::CaptureStdout();
  auto r = Reset();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  // The deregistration line follows directly, so with no reports queued the reset logs nothing
  // about them.
  EXPECT_NE(out.find("Factory reset: order upload failed (continuing with reset): failed to upload orders: server "
                     "returned status 503\nSuccessfully deregistered from PexaAdmin\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty("resources"));
}

}  // namespace
}  // namespace pexa
