#include "services/registration.h"

#include <gtest/gtest.h>

#include "recording_admin.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::RecordingAdmin;

TEST(RegistrationServiceTest, StartIsAnEmptyJsonPostWithoutKeyAndAcceptsOnly200And201) {
  RecordingAdmin admin;
  RegistrationService service(admin.BaseURL(), std::chrono::seconds(5));
  admin.AnswerAll({201, R"({"authKey":"k1","friendlyName":"Kiosk A","expiresAt":"soon","extra":1})"});
  auto started = service.StartRegistration();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->AuthKey, "k1");
  EXPECT_EQ(started->FriendlyName, "Kiosk A");
  EXPECT_EQ(started->ExpiresAt, "soon");
  auto sent = admin.Requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/kiosk/register");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Content-Length"), "0");
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.Has("X-API-Key"));

  admin.AnswerAll({200, R"({"authKey":"k2"})"});
  ASSERT_TRUE(service.StartRegistration());
  admin.AnswerAll({202, R"({"authKey":"k3"})"});
  EXPECT_EQ(service.StartRegistration().error().message, "registration failed with status 202");
  admin.AnswerAll({404, "not json"});
  EXPECT_EQ(service.StartRegistration().error().message, "registration failed with status 404");
  admin.AnswerAll({201, R"({"authKey": 7})"});
  EXPECT_TRUE(service.StartRegistration().error().message.starts_with("failed to parse response: "));
  admin.AnswerAll({201, "<html>"});
  EXPECT_TRUE(service.StartRegistration().error().message.starts_with("failed to parse response: "));
}

TEST(RegistrationServiceTest, StatusSendsTheAuthKeyAsOneEncodedSegmentAndAcceptsOnly200) {
  RecordingAdmin admin;
  RegistrationService service(admin.BaseURL(), std::chrono::seconds(5));
  admin.AnswerAll({200, R"({"status":"approved","apiKey":"key","siteId":"s","kioskType":"print","kioskNumber":3,"message":"ok"})"});
  auto status = service.CheckRegistrationStatus("a/b?c d#e%f");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->Status, "approved");
  EXPECT_EQ(status->APIKey, "key");
  EXPECT_EQ(status->SiteID, "s");
  EXPECT_EQ(status->KioskType, "print");
  EXPECT_EQ(status->KioskNumber, 3);
  EXPECT_EQ(status->Message, "ok");
  auto sent = admin.Requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/kiosk/register/a%2Fb%3Fc%20d%23e%25f/status");
  EXPECT_FALSE(sent.Has("X-API-Key"));

  admin.AnswerAll({200, R"({"status":"pending"})"});
  status = service.CheckRegistrationStatus("k");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->APIKey, "");
  EXPECT_EQ(status->KioskNumber, 0);
  admin.AnswerAll({201, R"({"status":"pending"})"});
  EXPECT_EQ(service.CheckRegistrationStatus("k").error().message, "status check failed with status 201");
  admin.AnswerAll({200, R"({"kioskNumber":1.5})"});
  EXPECT_TRUE(service.CheckRegistrationStatus("k").error().message.starts_with("failed to parse response: "));
}

TEST(RegistrationServiceTest, UnusableBaseUrlAndUnreachableServer) {
  RegistrationService bad("ftp://example.invalid", std::chrono::seconds(5));
  EXPECT_EQ(bad.StartRegistration().error().message,
            "failed to create request: parse \"ftp://example.invalid/api/kiosk/register\": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(bad.CheckRegistrationStatus("k").error().message.starts_with("failed to create request: "));

  int port = testing::FreePort();  // nothing listens there
  RegistrationService down("http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  EXPECT_TRUE(down.StartRegistration().error().message.starts_with("failed to contact server: "));
  EXPECT_TRUE(down.CheckRegistrationStatus("k").error().message.starts_with("failed to contact server: "));
}

}  // namespace
}  // namespace pexa
