/*
 * Checks a kiosk's enrolment against an in-process simulator of the admin service: the request
 * that starts a registration, the status poll, and the final step that saves the approved
 * configuration. The HTTP tests read back the requests the simulator recorded and inject faults to
 * reach the error texts. The last test closes the write gate on the main thread while a second
 * thread completes an enrolment, then opens it in one of two ways.
 */
#include "services/registration.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "platform/write_gate.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::AdminSim;

// Leaves the approval to the test: the status test sees "pending" on its first check and
// "approved" after its own call of SetRegistration.
AdminSim::Options ManuallyApproved() {
  auto options = AdminSim::InProcess();
  options.approve_after = 0;
  return options;
}

TEST(RegistrationServiceTest, StartIsAnEmptyJsonPostWithoutKeyAndAcceptsOnly200And201) {
  AdminSim sim(ManuallyApproved());
  RegistrationService service(sim.BaseUrl(), std::chrono::seconds(5));
  auto started = service.StartRegistration();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->AuthKey.size(), 32u);
  EXPECT_TRUE(started->FriendlyName.starts_with("Demo Kiosk "));
  EXPECT_EQ(started->ExpiresAt, sim.Registrations()[0]["expiresAt"].get<std::string>());
  Json sent = sim.Requests("register").at(0);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["target"], "/api/kiosk/register");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(sent["headers"]["Content-Length"], "0");
  EXPECT_EQ(sent["body"], "");
  EXPECT_FALSE(sent["headers"].contains("X-API-Key"));

  // A fault set here serves a single answer, so each call must be followed by one
  // StartRegistration, or a later expectation would meet the wrong reply.
  auto answer = [&](int status, const std::string& body) {
    sim.AddFault({.route = "register", .status = status, .body = body, .times = 1});
  };
  answer(200, R"({"authKey":"k2","unknown":[1]})");
  ASSERT_TRUE(service.StartRegistration());
  // The body is well formed and 202 is a success code, yet the call fails: the status decides
  // before the body does. The 404 below, whose body is no JSON, therefore reports the status and
  // not a parse error.
  answer(202, R"({"authKey":"k3"})");
  EXPECT_EQ(service.StartRegistration().error().message, "registration failed with status 202");
  answer(404, "not json");
  EXPECT_EQ(service.StartRegistration().error().message, "registration failed with status 404");
  answer(201, R"({"authKey": 7})");
  EXPECT_TRUE(service.StartRegistration().error().message.starts_with("failed to parse response: "));
  answer(201, "<html>");
  EXPECT_TRUE(service.StartRegistration().error().message.starts_with("failed to parse response: "));
}

TEST(RegistrationServiceTest, StatusSendsTheAuthKeyAsOneEncodedSegmentAndAcceptsOnly200) {
  AdminSim sim(ManuallyApproved());
  RegistrationService service(sim.BaseUrl(), std::chrono::seconds(5));
  // The key holds characters that would change the URL if sent raw: "/" would split the segment,
  // "?" would start the query, "#" the fragment, and a bare "%" would read as an escape.
  sim.AddRegistration("a/b?c d#e%f");
  auto status = service.CheckRegistrationStatus("a/b?c d#e%f");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->Status, "pending");
  EXPECT_EQ(status->APIKey, "");
  EXPECT_EQ(status->KioskNumber, 0);
  Json sent = sim.Requests("register-status").at(0);
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["target"], "/api/kiosk/register/a%2Fb%3Fc%20d%23e%25f/status");
  EXPECT_FALSE(sent["headers"].contains("X-API-Key"));

  sim.AddRegistration("k");
  sim.SetRegistration("k", "approved", "print", 3);
  status = service.CheckRegistrationStatus("k");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "approved");
  EXPECT_TRUE(status->APIKey.starts_with("sim-"));
  EXPECT_EQ(status->SiteID, sim.Site());
  EXPECT_EQ(status->KioskType, "print");
  EXPECT_EQ(status->KioskNumber, 3);
  EXPECT_EQ(status->Message, "Kiosk approved");

  // 201 is accepted when starting a registration but not here, even with a usable body.
  sim.AddFault({.route = "register-status", .status = 201, .body = R"({"status":"pending"})", .times = 1});
  EXPECT_EQ(service.CheckRegistrationStatus("k").error().message, "status check failed with status 201");
  // A fractional number is a parse failure and is not cut down to 1.
  sim.AddFault({.route = "register-status", .status = 200, .body = R"({"kioskNumber":1.5})", .times = 1});
  EXPECT_TRUE(service.CheckRegistrationStatus("k").error().message.starts_with("failed to parse response: "));
  EXPECT_EQ(service.CheckRegistrationStatus("unknown").error().message, "status check failed with status 404");
}

TEST(RegistrationServiceTest, UnusableBaseUrlAndUnreachableServer) {
  RegistrationService bad("ftp://example.invalid", std::chrono::seconds(5));
  EXPECT_EQ(bad.StartRegistration().error().message,
            "failed to create request: parse \"ftp://example.invalid/api/kiosk/register\": unsupported protocol scheme "
            "\"ftp\"");
  EXPECT_TRUE(bad.CheckRegistrationStatus("k").error().message.starts_with("failed to create request: "));

  int port = testing::FreePort();  // nothing listens there
  RegistrationService down("http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  EXPECT_TRUE(down.StartRegistration().error().message.starts_with("failed to contact server: "));
  EXPECT_TRUE(down.CheckRegistrationStatus("k").error().message.starts_with("failed to contact server: "));
}

// An enrolment that completes while a factory reset runs waits for it, and is refused when the
// reset succeeded: a reset kiosk never comes back enrolled. A reset that failed lets it through.
TEST(CompleteRegistrationTest, AnEnrolmentDuringAResetIsHeldOffByItsGate) {
  for (bool reset_succeeds : {true, false}) {
    SCOPED_TRACE(reset_succeeds ? "reset succeeds" : "reset fails");
    testing::TempWorkDir dir;
    std::filesystem::create_directories(kResourcesDir);
    // Read before the gate closes, so the enrolment counts as begun before the reset.
    std::uint64_t generation = WriteGate::Generation();
    std::atomic<bool> rebuilt{false};
    std::optional<Result<SyncResult>> completed;
    std::optional<WriteGate::Closed> reset{WriteGate::Close()};
    std::thread enrolment([&] {
      completed = CompleteRegistration(
          {.APIKey = "k", .SiteID = "s", .KioskType = "order", .KioskNumber = 1},
          [&](const KioskConfig&) {
            rebuilt = true;
            // No sync service is handed back, so completion ends in an error even when the
            // configuration was saved. Both rounds therefore expect a failure and are told apart
            // by its message.
            return std::shared_ptr<SyncService>();
          },
          generation);
    });
    // Gives the thread time to reach the gate. A slow thread cannot make the two checks below
    // fail, since it has then written nothing either.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(kConfigPath));
    EXPECT_FALSE(rebuilt);
    // End() marks the reset as successful; destroying the object without it counts as a failed
    // reset, after which the old generation may write again.
    if (reset_succeeds) reset->End();
    reset.reset();
    enrolment.join();
    ASSERT_TRUE(completed.has_value());
    ASSERT_FALSE(*completed);
    if (reset_succeeds) {
      EXPECT_EQ(completed->error().message, "Failed to save configuration: the kiosk was reset meanwhile");
      EXPECT_FALSE(std::filesystem::exists(kConfigPath));
      EXPECT_FALSE(rebuilt);
    } else {
      EXPECT_EQ(completed->error().message, "Sync service not available after reinitialization");
      EXPECT_EQ(LoadConfig()->APIKey, "k");
      EXPECT_TRUE(rebuilt);
    }
  }
}

}  // namespace
}  // namespace pexa
