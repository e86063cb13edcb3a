/*
 * Exercises kiosk registration from the first request to the finished setup, with a real route
 * server talking to an in-process admin simulator. Requests go through Call to the routes, and
 * from there through the stored registration service to the simulator, whose replies can be
 * overridden for one request at a time. Completion does not use that service: it writes the
 * configuration file, fills the other slots of the shared Services and runs a sync. The tests
 * therefore check the files on disk and those slots as well as the replies.
 */
#include "routes/registration.h"

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "local_server.h"
#include "services/heartbeat.h"
#include "services/print_status_upload.h"
#include "services/registration.h"
#include "services/sync.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::AdminSim;

// With approve_after at 0 the simulator does not approve by itself, so a registration stays
// pending until a test changes it with SetRegistration.
AdminSim::Options ManuallyApprovedSite() {
  auto options = AdminSim::InProcess("site-9");
  options.approve_after = 0;
  return options;
}

class RegistrationRoutesTest : public ::testing::Test {
 protected:
  // Only the registration service is stored. The sync, heartbeat and order upload slots stay null,
  // which lets the completion tests tell whether a service was built.
  void SetUp() override {
    services_.registration.store(std::make_shared<RegistrationService>(sim_.BaseUrl(), std::chrono::seconds(5)));
    SetupRegistrationRoutes(server_.Server(), services_);
    server_.Start();
  }
  // A body that is not JSON is returned as a JSON string, so a failed comparison shows the text
  // that was received.
  std::pair<int, Json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), method, path, body);
    auto parsed = ParseJson(r.body);
    return {r.status, parsed ? *parsed : Json(r.body)};
  }

  testing::TempWorkDir dir_;
  // The simulator is declared before the server, so it outlives the server, whose handlers call it
  // through the registration service.
  AdminSim sim_{ManuallyApprovedSite()};
  Services services_;
  testing::LocalServer server_;
};

TEST_F(RegistrationRoutesTest, KioskStatusFromTheFilesAtEachRequest) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: none
    bool manifest;
    Json want;
  };
  // Registration is needed unless both a usable configuration and a manifest exist. The type and
  // number follow the configuration file: kioskType appears, even if empty, whenever the file can
  // be read, while kioskNumber appears only when it is above 0, so a missing number and -3 both
  // leave it out. A file with the wrong type for apiKey counts as no configuration, and then
  // kioskType is missing too.
  const Case cases[] = {
      {"nothing", nullptr, false, {{"needsRegistration", true}, {"isConfigured", false}, {"hasManifest", false}}},
      {"manifest only", nullptr, true, {{"needsRegistration", true}, {"isConfigured", false}, {"hasManifest", true}}},
      {"configured, no manifest",
       R"({"apiKey":"k","siteId":"s","kioskType":"order","kioskNumber":4})",
       false,
       {{"needsRegistration", true},
        {"isConfigured", true},
        {"hasManifest", false},
        {"kioskType", "order"},
        {"kioskNumber", 4}}},
      {"ready",
       R"({"apiKey":"k","siteId":"s","kioskType":"print","kioskNumber":2})",
       true,
       {{"needsRegistration", false},
        {"isConfigured", true},
        {"hasManifest", true},
        {"kioskType", "print"},
        {"kioskNumber", 2}}},
      {"no type, number 0",
       R"({"apiKey":"k","siteId":"s"})",
       true,
       {{"needsRegistration", false}, {"isConfigured", true}, {"hasManifest", true}, {"kioskType", ""}}},
      {"key without site",
       R"({"apiKey":"k","siteId":"","kioskNumber":-3})",
       true,
       {{"needsRegistration", true}, {"isConfigured", false}, {"hasManifest", true}, {"kioskType", ""}}},
      {"damaged",
       R"({"apiKey":1})",
       true,
       {{"needsRegistration", true}, {"isConfigured", false}, {"hasManifest", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files. The server keeps running across the cases, so a reply
    // remembered from an earlier request would fail here.
    std::filesystem::remove_all("resources");
    if (c.config) testing::WriteTextFile(kConfigPath, c.config, 0600);
    if (c.manifest) testing::WriteTextFile(kManifestPath, "{}");
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), "GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*ParseJson(r.body), c.want);
    // Keys in ascending order.
    EXPECT_EQ(r.body, DumpCompact(c.want));
  }
}

TEST_F(RegistrationRoutesTest, StartRelaysTheAdminReply) {
  auto [status, body] = Call("POST", "/api/registration/start");
  EXPECT_EQ(status, 200);
  // The simulator makes up the key, name and expiry, so the expected values are read back from it.
  Json listed = sim_.Registrations().at(0);
  EXPECT_EQ(body, (Json{{"authKey", listed["authKey"]},
                        {"friendlyName", listed["friendlyName"]},
                        {"expiresAt", listed["expiresAt"]}}));
  // Overrides the register reply for the next request only, after which the simulator answers
  // normally again.
  auto answer = [&](int code, const std::string& reply) {
    sim_.AddFault({.route = "register", .status = code, .body = reply, .times = 1});
  };
  // Fields missing from the admin reply are relayed as empty strings, not left out.
  answer(200, R"({"authKey":"k2"})");
  std::tie(status, body) = Call("POST", "/api/registration/start");
  EXPECT_EQ(body, (Json{{"authKey", "k2"}, {"friendlyName", ""}, {"expiresAt", ""}}));
  answer(404, "{}");
  std::tie(status, body) = Call("POST", "/api/registration/start");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, (Json{{"error", "registration failed with status 404"}}));
  // Status 201 is accepted here, so the failure comes from the body: an array where an object is
  // expected.
  answer(201, "[]");
  std::tie(status, body) = Call("POST", "/api/registration/start");
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("failed to parse response: ")) << body;

  // The route stays registered when its service is taken away, and answers 503.
  services_.registration.store(nullptr);
  std::tie(status, body) = Call("POST", "/api/registration/start");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, (Json{{"error", "Registration service not initialized"}}));
}

TEST_F(RegistrationRoutesTest, StatusRepliesInTheirOrder) {
  for (const char* path :
       {"/api/registration/status", "/api/registration/status?authKey=", "/api/registration/status?other=1"}) {
    auto [status, body] = Call("GET", path);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, (Json{{"error", "authKey query parameter required"}}));
  }
  // Requests without a usable authKey are refused before anything is sent to the admin service.
  EXPECT_EQ(sim_.CountRequests("/"), 0);

  // A key with reserved characters is decoded from the query as "a/b?c" and must be encoded again
  // for the admin path. Otherwise the slash would split the path and the question mark would start
  // a query.
  sim_.AddRegistration("a/b?c");
  auto [status, body] = Call("GET", "/api/registration/status?authKey=a%2Fb%3Fc");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "pending"},
                        {"apiKey", ""},
                        {"siteId", ""},
                        {"kioskType", ""},
                        {"message", "Waiting for an operator to approve this kiosk"}}));
  EXPECT_EQ(sim_.Requests("register-status").at(0)["target"], "/api/kiosk/register/a%2Fb%3Fc/status");

  auto answer = [&](int code, const std::string& reply) {
    sim_.AddFault({.route = "register-status", .status = code, .body = reply, .times = 1});
  };
  // A status word is passed on as it came, even one the simulator itself would not give, and the
  // missing message becomes an empty string.
  answer(200, R"({"status":"waiting"})");
  std::tie(status, body) = Call("GET", "/api/registration/status?authKey=x");
  EXPECT_EQ(body, (Json{{"status", "waiting"}, {"apiKey", ""}, {"siteId", ""}, {"kioskType", ""}, {"message", ""}}));
  // A number of 0 or below is left out of the reply rather than relayed.
  for (int number : {0, -2}) {
    answer(200, R"({"status":"approved","apiKey":"k","siteId":"s","kioskType":"order","kioskNumber":)" +
                    std::to_string(number) + "}");
    std::tie(status, body) = Call("GET", "/api/registration/status?authKey=x");
    EXPECT_FALSE(body.contains("kioskNumber")) << body;
  }
  // The polls for "x" so far were answered by overrides and needed no registration; from here the
  // simulator answers for itself.
  sim_.AddRegistration("x");
  sim_.SetRegistration("x", "approved", "order", 5);
  std::tie(status, body) = Call("GET", "/api/registration/status?authKey=x");
  EXPECT_EQ(body, (Json{{"status", "approved"},
                        {"apiKey", body["apiKey"]},
                        {"siteId", "site-9"},
                        {"kioskType", "order"},
                        {"message", "Kiosk approved"},
                        {"kioskNumber", 5}}));
  EXPECT_TRUE(body["apiKey"].get<std::string>().starts_with("sim-"));

  // Unlike the start route, the status check does not accept 201.
  answer(201, "{}");
  std::tie(status, body) = Call("GET", "/api/registration/status?authKey=x");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, (Json{{"error", "status check failed with status 201"}}));

  services_.registration.store(nullptr);
  std::tie(status, body) = Call("GET", "/api/registration/status?authKey=x");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, (Json{{"error", "Registration service not initialized"}}));
  // With the service still missing, a request without authKey gets 400 and not 503, so the
  // parameter is checked first.
  std::tie(status, body) = Call("GET", "/api/registration/status");
  EXPECT_EQ(status, 400);
}

TEST_F(RegistrationRoutesTest, CompletionRefusalsLeaveEverythingAsItWas) {
  testing::WriteTextFile(kConfigPath, R"({"apiKey":"old","siteId":"old-site"})", 0600);
  // These bodies fail to parse or have a wrong type, such as a number for apiKey or a string for
  // kioskNumber.
  for (const char* body :
       {"", "not json", R"({"apiKey": 5})", "[1]", R"({"apiKey":"k","siteId":"s","kioskNumber":"2"})"}) {
    auto [status, reply] = Call("POST", "/api/registration/complete", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(reply, (Json{{"error", "Invalid request body"}})) << body;
  }
  // These bodies parse but lack a key or a site. A JSON null is treated like an empty object, so
  // it gets this message and not the one above.
  for (const char* body : {"{}", "null", R"({"apiKey":"k","siteId":""})", R"({"apiKey":"","siteId":"s"})"}) {
    auto [status, reply] = Call("POST", "/api/registration/complete", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(reply, (Json{{"error", "apiKey and siteId are required"}})) << body;
  }
  // The old record must survive the refusals byte for byte.
  EXPECT_EQ(testing::ReadTextFile(kConfigPath), R"({"apiKey":"old","siteId":"old-site"})");
  EXPECT_FALSE(services_.sync.load());

  // The configuration cannot be written: no service is rebuilt.
  std::filesystem::remove_all("resources");
  // A regular file in place of the directory makes the save fail.
  testing::WriteTextFile("resources", "a file where the directory belongs");
  auto [status, reply] = Call("POST", "/api/registration/complete", R"({"apiKey":"k","siteId":"s"})");
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Failed to save configuration: ")) << reply;
  EXPECT_FALSE(services_.sync.load());
  EXPECT_FALSE(services_.heartbeat.load());
  EXPECT_FALSE(services_.order_upload.load());
}

TEST_F(RegistrationRoutesTest, CompletionSavesAFreshRecordRebuildsEveryAdminServiceAndSyncs) {
  AdminSim& catalogue = sim_;
  // The admin address comes from this variable; it must end up in the saved record and in every
  // rebuilt service.
  testing::ScopedEnv env("PEXA_ADMIN_URL", catalogue.BaseUrl().c_str());
  catalogue.SetCatalogue("v1", {{"images/products/a.png", "a", ""}, {"videos/b.mp4", "b", ""}});
  // An older record whose base URL and kiosk number 9 must not carry over into the new one.
  testing::WriteTextFile(kConfigPath, R"({"apiKey":"old","siteId":"old-site","baseUrl":"http://old","kioskNumber":9})",
                         0600);
  services_.heartbeat_version = "4.5.6";

  // The sync failing: the record stays saved, the services stay rebuilt.
  catalogue.AddFault({.route = "manifest", .status = 500});
  auto [status, reply] =
      Call("POST", "/api/registration/complete", R"({"apiKey":"key-1","siteId":"site-9","extra":true})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply, (Json{{"success", false},
                         {"error", "failed to fetch manifest: manifest fetch failed with status 500"},
                         {"manifestOk", false},
                         {"assetsTotal", 0},
                         {"assetsUpdated", 0}}));
  // The record holds only what this request supplied plus the current base URL: the old number 9
  // is gone, the unknown "extra" is not stored, and the absent type and number are not written.
  EXPECT_EQ(
      testing::ReadTextFile(kConfigPath),
      "{\n  \"apiKey\": \"key-1\",\n  \"siteId\": \"site-9\",\n  \"baseUrl\": \"" + catalogue.BaseUrl() + "\"\n}");
  EXPECT_EQ(testing::FileMode(kConfigPath) & 0777, 0600u);

  // The manifest fault has to go before the second completion can sync.
  catalogue.ResetFaults();
  std::tie(status, reply) = Call("POST", "/api/registration/complete",
                                 R"({"apiKey":"key-1","siteId":"site-9","kioskType":"print","kioskNumber":3})");
  EXPECT_EQ(status, 200);
  // The first attempt stopped at the manifest, so both catalogue assets are still to be fetched: 2
  // in total, 2 updated.
  EXPECT_EQ(reply,
            (Json{{"success", true}, {"message", "Registration complete"}, {"assetsTotal", 2}, {"assetsUpdated", 2}}));
  EXPECT_EQ(testing::ReadTextFile("resources/videos/b.mp4"), "b");

  // The site id is given only to the sync service; the other three have that field empty.
  SyncConfig want{catalogue.BaseUrl(), "key-1", ""};
  EXPECT_EQ(services_.sync.load()->Config(), (SyncConfig{catalogue.BaseUrl(), "key-1", "site-9"}));
  EXPECT_EQ(services_.heartbeat.load()->Config(), want);
  EXPECT_EQ(services_.heartbeat.load()->Version(), "4.5.6");
  EXPECT_EQ(services_.order_upload.load()->Config(), want);
  EXPECT_EQ(services_.print_status.load()->Config(), want);
  // With the record and the synced manifest both on disk, the kiosk no longer needs registration.
  auto status_reply = Call("GET", "/api/status").second;
  EXPECT_EQ(status_reply, (Json{{"needsRegistration", false},
                                {"isConfigured", true},
                                {"hasManifest", true},
                                {"kioskType", "print"},
                                {"kioskNumber", 3}}));
}

}  // namespace
}  // namespace pexa
